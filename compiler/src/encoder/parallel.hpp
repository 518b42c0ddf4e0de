#pragma once
// Splitting host work over worker threads (the host reference, the tile-program lowering). The
// result never depends on how the tasks fall to the workers: each task writes its own outputs only.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace ovu::reference::detail {

// Below this many multiply-adds a call runs on the caller's thread alone: starting threads
// would cost more than it saves.
inline constexpr std::uint64_t PARALLEL_WORK_THRESHOLD = std::uint64_t{1} << 21;

// Worker threads for `tasks` tasks of `work` multiply-adds in all: at most `requested`
// (0: one per hardware thread), at most one per task, and one when the work is small.
inline unsigned worker_count(unsigned requested, std::size_t tasks, std::uint64_t work) {
  unsigned workers = requested != 0 ? requested : std::max(1U, std::thread::hardware_concurrency());
  if (work < PARALLEL_WORK_THRESHOLD) workers = 1;
  return static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(tasks, 1)));
}

// Runs body(worker, task) for every task in [0, tasks) on up to `workers` threads, the caller's
// thread being worker 0; each worker takes the next undone task until none is left. A thread the
// system refuses to start is simply not used. `body` must not throw.
template <class Body>
void run_tasks(std::size_t tasks, unsigned workers, const Body& body) {
  std::atomic<std::size_t> next{0};
  const auto work = [&](unsigned worker) {
    for (std::size_t task = next.fetch_add(1); task < tasks; task = next.fetch_add(1)) body(worker, task);
  };
  std::vector<std::jthread> pool;
  try {
    pool.reserve(workers > 0 ? workers - 1 : 0);
    for (unsigned worker = 1; worker < workers; ++worker) pool.emplace_back(work, worker);
  } catch (const std::exception&) {
    // Fewer threads than asked for: the ones running and this one finish every task.
  }
  work(0);
}

}  // namespace ovu::reference::detail
