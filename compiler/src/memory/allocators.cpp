#include "ovu/memory/allocators.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>

#include "ovu/checked.hpp"
#include "ovu/debug.hpp"

namespace ovu {
namespace {

using IntervalView = std::span<const OccupiedInterval>;

bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Calls `visit(start, end)` for every free range of [base, limit) outside the union of `intervals`,
// in ascending order, until it returns true. `intervals` must be sorted by start; they may overlap,
// touch or reach outside the window, and empty ones occupy nothing. Keeping the running maximum of
// the ends is what makes an unmerged list behave as the union of its intervals.
template <class Visit>
void for_each_gap(IntervalView intervals, std::uint32_t base, std::uint32_t limit, Visit visit) {
  std::uint32_t cursor = base;
  for (const OccupiedInterval& interval : intervals) {
    if (cursor >= limit) return;
    if (interval.start >= interval.end) continue;
    const std::uint32_t gap_end = std::min(interval.start, limit);
    if (cursor < gap_end && visit(cursor, gap_end)) return;
    cursor = std::max(cursor, interval.end);
  }
  if (cursor < limit) visit(cursor, limit);
}

// `align_u32` for a power-of-two alignment, with a mask instead of a division: the searches
// round once per gap, and a crowded tile has thousands of gaps.
std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) {
  const std::optional<std::uint32_t> raised = checked_add(value, alignment - 1);
  if (!raised) return std::nullopt;
  return *raised & ~(alignment - 1);
}

// The lowest address in [start, end) aligned to `alignment` (a power of two) that holds `size` bytes.
std::optional<std::uint32_t> low_candidate(std::uint32_t start, std::uint32_t end, std::uint32_t size,
                                           std::uint32_t alignment) {
  const std::optional<std::uint32_t> address = align_up(start, alignment);
  if (!address) return std::nullopt;
  const std::optional<std::uint32_t> region_end = checked_add(*address, size);
  if (!region_end || *region_end > end) return std::nullopt;
  return address;
}

// The highest address in [start, end) aligned to `alignment` (a power of two) that holds `size` bytes.
std::optional<std::uint32_t> high_candidate(std::uint32_t start, std::uint32_t end, std::uint32_t size,
                                            std::uint32_t alignment) {
  if (size > end) return std::nullopt;
  const std::uint32_t address = (end - size) & ~(alignment - 1);
  if (address < start) return std::nullopt;
  return address;
}

// The lowest (`Low`) or highest (`High`) aligned address of [base, limit) where `size` bytes lie
// outside every interval. Candidates rise with the gaps, so the highest is the last gap's that fits.
std::optional<std::uint32_t> choose_address(IntervalView intervals, std::uint32_t base, std::uint32_t limit,
                                            std::uint32_t size, std::uint32_t alignment, MemoryPlacement placement) {
  std::optional<std::uint32_t> chosen;
  for_each_gap(intervals, base, limit, [&](std::uint32_t start, std::uint32_t end) {
    const bool low = placement == MemoryPlacement::Low;
    const auto candidate = low ? low_candidate(start, end, size, alignment) : high_candidate(start, end, size, alignment);
    if (candidate) chosen = candidate;
    return low && candidate.has_value();
  });
  return chosen;
}

// `occupied` itself when it is sorted by start, otherwise a sorted copy kept in `storage`.
IntervalView sorted_by_start(const OccupancyList& occupied, OccupancyList& storage) {
  if (std::ranges::is_sorted(occupied, {}, &OccupiedInterval::start)) return occupied;
  storage = occupied;
  std::ranges::sort(storage);
  return storage;
}

// Inserts before the first interval whose start is not below `interval.start`.
void insert_interval(OccupancyList& occupied, OccupiedInterval interval) {
  const auto position = std::ranges::find_if(
      occupied, [&](const OccupiedInterval& existing) { return existing.start >= interval.start; });
  occupied.insert(position, interval);
}

// Sorts, joins overlapping and touching intervals, and drops empty ones.
void normalise(OccupancyList& intervals) {
  std::erase_if(intervals, [](const OccupiedInterval& interval) { return interval.start >= interval.end; });
  std::ranges::sort(intervals);
  std::size_t kept = 0;
  for (const OccupiedInterval& interval : intervals) {
    if (kept != 0 && intervals[kept - 1].end >= interval.start) {
      intervals[kept - 1].end = std::max(intervals[kept - 1].end, interval.end);
    } else {
      intervals[kept++] = interval;
    }
  }
  intervals.resize(kept);
}

// The allocation's bytes within [low, high), or nullopt when none remain.
std::optional<OccupiedInterval> clip(const Allocation& allocation, std::uint32_t low, std::uint32_t high) {
  const std::uint32_t end =
      checked_add(allocation.address, allocation.size).value_or(std::numeric_limits<std::uint32_t>::max());
  const OccupiedInterval clipped{.start = std::max(allocation.address, low), .end = std::min(end, high)};
  if (clipped.start >= clipped.end) return std::nullopt;
  return clipped;
}

bool is_live(const Allocation& allocation, std::uint64_t live_from, std::uint64_t live_until) {
  return lifetimes_overlap(live_from, live_until, allocation.live_from, allocation.live_until);
}

// The normalised occupancy of `tile` during [live_from, live_until) within [low, high).
OccupancyList relevant_intervals(const std::vector<Allocation>& allocations, std::uint16_t tile,
                                 std::uint64_t live_from, std::uint64_t live_until, std::uint32_t low,
                                 std::uint32_t high) {
  OccupancyList intervals;
  for (const Allocation& allocation : allocations) {
    if (allocation.tile != tile || !is_live(allocation, live_from, live_until)) continue;
    if (const auto clipped = clip(allocation, low, high)) intervals.push_back(*clipped);
  }
  normalise(intervals);
  return intervals;
}

std::unexpected<CompileError> no_region_error(const OccupancyList& merged, std::uint16_t tile, std::uint32_t size,
                                              const MemoryConstraint& constraint) {
  std::uint64_t free_bytes = 0;
  std::uint32_t largest = 0;
  for_each_gap(merged, constraint.base, constraint.limit, [&](std::uint32_t start, std::uint32_t end) {
    free_bytes += end - start;
    largest = std::max(largest, end - start);
    return false;
  });
  const std::uint64_t window = constraint.limit - constraint.base;
  const std::uint64_t live = window > free_bytes ? window - free_bytes : 0;
  return memory_error(fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap",
                                  size, tile, constraint.base, constraint.limit, live, largest));
}

}  // namespace

Result<std::uint32_t> find_free_region(const std::vector<Allocation>& allocations, std::uint16_t tile,
                                       std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until,
                                       const MemoryConstraint& constraint) {
  const bool valid = size > 0 && live_from < live_until && is_power_of_two(constraint.alignment) &&
                     constraint.base < constraint.limit && constraint.limit - constraint.base >= size;
  if (!valid) return memory_error("invalid allocation constraint");
  const OccupancyList merged =
      relevant_intervals(allocations, tile, live_from, live_until, constraint.base, constraint.limit);
  const auto address =
      choose_address(merged, constraint.base, constraint.limit, size, constraint.alignment, constraint.placement);
  if (!address) return no_region_error(merged, tile, size, constraint);
  return *address;
}

Result<std::uint32_t> find_free_region_in_arenas(const std::vector<Allocation>& allocations, std::uint16_t tile,
                                                 std::uint32_t size, std::uint64_t live_from,
                                                 std::uint64_t live_until, const std::vector<MemoryArena>& arenas,
                                                 std::uint32_t alignment, MemoryPlacement placement) {
  if (arenas.empty()) return memory_error("allocation requires an SRAM arena");
  const std::uint32_t low = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t high = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  OccupancyList occupied = relevant_intervals(allocations, tile, live_from, live_until, low, high);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
}

Result<std::uint32_t> allocate_from_occupied(OccupancyList& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint) {
  if (!is_power_of_two(constraint.alignment)) {
    return memory_error(fmt::format("SRAM alignment {} is not a power of two", constraint.alignment));
  }
  OccupancyList storage;
  const IntervalView sorted = sorted_by_start(occupied, storage);
  const auto address =
      choose_address(sorted, constraint.base, constraint.limit, size, constraint.alignment, constraint.placement);
  if (!address) return memory_error(fmt::format("no {}-byte region in SRAM arena", size));
  // The region ends inside the window, so the end fits in 32 bits.
  insert_interval(occupied, {.start = *address, .end = *address + size});
  return *address;
}

Result<std::uint32_t> allocate_from_occupied_arenas(OccupancyList& occupied, std::uint32_t size,
                                                    const std::vector<MemoryArena>& arenas, std::uint32_t alignment,
                                                    MemoryPlacement placement) {
  const bool valid = size > 0 && !arenas.empty() && is_power_of_two(alignment) &&
                     std::ranges::all_of(arenas, [](const MemoryArena& arena) { return arena.base < arena.limit; });
  if (!valid) return memory_error("invalid SRAM arena allocation");
  OccupancyList storage;
  const IntervalView sorted = sorted_by_start(occupied, storage);
  for (const MemoryArena& arena : arenas) {
    const auto address = choose_address(sorted, arena.base, arena.limit, size, alignment, placement);
    if (!address) continue;
    const std::optional<std::uint32_t> end = checked_add(*address, size);
    if (!end) return memory_error("SRAM arena allocation overflow");
    insert_interval(occupied, {.start = *address, .end = *end});
    return *address;
  }
  return memory_error(fmt::format("no arena can hold a {}-byte SRAM allocation", size));
}

Result<std::vector<OccupancyList>> occupied_intervals_by_tile(const std::vector<Allocation>& allocations,
                                                              std::uint16_t tile_count, std::uint64_t live_from,
                                                              std::uint64_t live_until, std::uint32_t base,
                                                              std::uint32_t limit) {
  std::vector<std::size_t> counts(tile_count, 0);
  for (const Allocation& allocation : allocations) {
    if (allocation.tile >= tile_count) {
      return memory_error(fmt::format("allocation on tile {} is outside the occupancy table of {} tiles",
                                      allocation.tile, tile_count));
    }
    ++counts[allocation.tile];
  }
  std::vector<OccupancyList> lists(tile_count);
  for (std::size_t tile = 0; tile < lists.size(); ++tile) lists[tile].reserve(counts[tile]);
  for (const Allocation& allocation : allocations) {
    if (!is_live(allocation, live_from, live_until)) continue;
    if (const auto clipped = clip(allocation, base, limit)) lists[allocation.tile].push_back(*clipped);
  }
  merge_occupied_intervals(lists);
  return lists;
}

void merge_occupied_intervals(std::vector<OccupancyList>& lists) {
  for (OccupancyList& list : lists) normalise(list);
}

std::ostream& operator<<(std::ostream& os, const OccupiedInterval& value) {
  return debug::Record(os, "OccupiedInterval").field("start", value.start).field("end", value.end).finish();
}

}  // namespace ovu
