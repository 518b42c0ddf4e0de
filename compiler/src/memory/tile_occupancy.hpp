#pragma once
// What one tile already holds, indexed for first-fit placement: the regions by address, and
// the maximal address ranges they cover together, each with the span of its regions'
// lifetimes, so that a range whose every region is live during a request is skipped in one
// step instead of region by region.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu::memory {

class TileOccupancy {
 public:
  TileOccupancy() = default;
  // Indexes `placed` in its order (the order counts only for the exact scan below).
  explicit TileOccupancy(const std::vector<Allocation>& placed);

  void add(const Allocation& allocation);
  [[nodiscard]] const std::vector<Allocation>& placed() const { return placed_; }

  // The lowest address from `align_u32(arena.base, alignment)` on, a multiple of `alignment`
  // when reached by rounding, at which `size` bytes fit below the arena limit without sharing
  // a byte with a region on this tile whose lifetime overlaps [live_from, live_until).
  // nullopt when the arena has no such address. Fails with "address overflow" exactly when the
  // literal first-fit scan (start at the aligned base, jump past the first conflicting region in
  // placement order, repeat) meets a candidate below the limit whose end leaves 32 bits.
  [[nodiscard]] Result<std::optional<std::uint32_t>> lowest_fit(const MemoryArena& arena, std::uint32_t size,
                                                                std::uint32_t alignment, std::uint64_t live_from,
                                                                std::uint64_t live_until) const;

 private:
  // Regions covering [start, end) together, keyed by start; touching ranges are joined.
  struct Block {
    std::uint64_t end = 0;
    std::uint64_t latest_from = 0;     // largest live_from of its regions
    std::uint64_t earliest_until = 0;  // smallest live_until of its regions
    bool all_lived = true;             // no region with an empty lifetime
  };

  [[nodiscard]] Result<std::optional<std::uint32_t>> literal_fit(const MemoryArena& arena, std::uint32_t size,
                                                                 std::uint32_t alignment, std::uint64_t live_from,
                                                                 std::uint64_t live_until) const;
  [[nodiscard]] std::optional<std::uint64_t> skip_within(std::uint64_t block_start, const Block& block,
                                                         std::uint64_t candidate, std::uint32_t size,
                                                         std::uint32_t alignment, std::uint64_t live_from,
                                                         std::uint64_t live_until) const;

  std::vector<Allocation> placed_;
  std::multimap<std::uint64_t, std::size_t> by_address_;  // regions of at least one byte
  std::map<std::uint64_t, Block> blocks_;
  bool has_empty_region_ = false;  // a zero-byte region blocks only ranges that strictly contain it
};

}  // namespace ovu::memory
