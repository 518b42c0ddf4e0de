#pragma once
// Lifetime-aware placement primitives shared by the planners. All are pure functions over
// plain data: they return an address and never record an `Allocation` themselves.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// A half-open byte range [start, end) of one tile's SRAM.
struct OccupiedInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  auto operator<=>(const OccupiedInterval&) const = default;
};

// The occupied intervals of one tile. Normalised: sorted ascending, disjoint and not touching.
// The allocators below also accept lists that are merely sorted by start (overlapping or
// touching intervals, as left by repeated insertion) and treat them as the union of their intervals.
using OccupancyList = std::vector<OccupiedInterval>;

// A free address for `size` bytes on `tile` during [live_from, live_until) inside the
// constraint's window, ignoring allocations whose lifetimes do not overlap.
[[nodiscard]] Result<std::uint32_t> find_free_region(const std::vector<Allocation>& allocations, std::uint16_t tile,
                                                     std::uint32_t size, std::uint64_t live_from,
                                                     std::uint64_t live_until, const MemoryConstraint& constraint);

// As `find_free_region`, trying `arenas` in list order.
[[nodiscard]] Result<std::uint32_t> find_free_region_in_arenas(const std::vector<Allocation>& allocations,
                                                               std::uint16_t tile, std::uint32_t size,
                                                               std::uint64_t live_from, std::uint64_t live_until,
                                                               const std::vector<MemoryArena>& arenas,
                                                               std::uint32_t alignment, MemoryPlacement placement);

// A free address for `size` bytes in the constraint's window of one tile's occupancy list; on
// success [address, address + size) is inserted before the first interval whose start is not
// below the address. A failure leaves the list unchanged.
[[nodiscard]] Result<std::uint32_t> allocate_from_occupied(OccupancyList& occupied, std::uint32_t size,
                                                           const MemoryConstraint& constraint);

// As `allocate_from_occupied`, trying `arenas` in list order; placement picks the end within an arena.
[[nodiscard]] Result<std::uint32_t> allocate_from_occupied_arenas(OccupancyList& occupied, std::uint32_t size,
                                                                  const std::vector<MemoryArena>& arenas,
                                                                  std::uint32_t alignment,
                                                                  MemoryPlacement placement);

// One normalised occupancy list per tile 0 .. tile_count - 1: every allocation live during
// [live_from, live_until), clipped to [base, limit). Fails when an allocation's tile is not
// below `tile_count`.
[[nodiscard]] Result<std::vector<OccupancyList>> occupied_intervals_by_tile(const std::vector<Allocation>& allocations,
                                                                            std::uint16_t tile_count,
                                                                            std::uint64_t live_from,
                                                                            std::uint64_t live_until,
                                                                            std::uint32_t base, std::uint32_t limit);

// Normalises every list in place: sorted, overlapping and touching intervals joined, empty ones dropped.
void merge_occupied_intervals(std::vector<OccupancyList>& lists);

std::ostream& operator<<(std::ostream& os, const OccupiedInterval& value);

}  // namespace ovu
