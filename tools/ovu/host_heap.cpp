#include "host_heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace ovu::tool {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool OWN_ALLOCATOR = false;
#else
constexpr bool OWN_ALLOCATOR = true;
#endif

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

bool prepared = false;

bool address_space_limited() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

// The reserved stretch: a quarter of the machine's memory, at most 16 GiB.
std::size_t reserve_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  const std::uint64_t quarter = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4;
  return static_cast<std::size_t>(quarter < (std::uint64_t{16} << 30) ? quarter : (std::uint64_t{16} << 30));
}

}  // namespace

void prepare_host_heap() {
  if (!OWN_ALLOCATOR || address_space_limited()) return;
  // Freed memory stays in the heap instead of going back to the system, and large blocks come from
  // the heap too, where the next stage reuses them.
  if (mallopt(M_TRIM_THRESHOLD, -1) == 0 || mallopt(M_MMAP_MAX, 0) == 0 || mallopt(M_TOP_PAD, 64 << 20) == 0 ||
      mallopt(M_ARENA_MAX, 1) == 0) {
    return;
  }
  prepared = true;
  // Grow the heap once by the reserve and give it back to the allocator: the stretch stays in
  // the heap (nothing is trimmed), marked for huge pages.
  const std::size_t bytes = reserve_bytes();
  if (bytes < 4 * HUGE_PAGE) return;
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(HUGE_PAGE - 1);
  // Where the system offers no huge pages this fails and the heap keeps ordinary pages.
  static_cast<void>(madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE));
  std::free(block);
}

bool host_heap_prepared() { return prepared; }

void hold_until_exit(std::shared_ptr<void> block) {
  // Reachable from a static to the end, so that memory checkers see kept blocks as in use.
  static auto* const kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::move(block));
}

}  // namespace ovu::tool
