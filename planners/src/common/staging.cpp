/*
 * Tracks which bytes of each tile's exchange window are taken by live data and hands out receive
 * buffers there. `of` and `live_during` clip each allocation whose lifetime overlaps the requested
 * phases to the window and merge the pieces per tile. `next` rounds a per-tile cursor up to
 * STAGING_ALIGNMENT and claims from there, and `claim` runs `check` before recording the range, so
 * later buffers see it. `check_plan_staging_clear` builds the same occupancy but only checks fixed
 * addresses. Each list stays sorted by start and disjoint, which the binary searches rely on.
 */
#include "common/staging.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ovu/checked.hpp"

namespace ovu::planning {

StagingArea StagingArea::of(std::span<const Allocation> allocations, std::uint16_t tile_count,
                            std::uint64_t exchange_phase, std::string operation, CompileErrorKind exhausted_kind) {
  // Written during the exchange phase, read by the compute phase after it.
  const std::uint64_t read_end = checked_add<std::uint64_t>(exchange_phase, 2).value_or(RESIDENT);
  // If adding 2 to the phase overflows, the buffers count as read until RESIDENT; otherwise phase
  // 5 gives the range [5, 7).
  return live_during(allocations, tile_count, exchange_phase, read_end, std::move(operation), exhausted_kind);
}

StagingArea StagingArea::live_during(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                     std::uint64_t live_from, std::uint64_t live_until, std::string operation,
                                     CompileErrorKind exhausted_kind) {
  std::vector<OccupancyList> occupied(tile_count);
  for (const Allocation& a : allocations) {
    // Tiles at or beyond `tile_count` are skipped, since `occupied` has no list for them.
    if (a.tile >= tile_count || !lifetimes_overlap(live_from, live_until, a.live_from, a.live_until)) continue;
    // Only the part inside the window counts: an allocation starting below EXCHANGE_WINDOW_BASE
    // keeps [BASE, its end), and the 64-bit sum keeps address + size from wrapping.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{a.address} + a.size, EXCHANGE_WINDOW_LIMIT);
    const std::uint32_t start = std::max(a.address, EXCHANGE_WINDOW_BASE);
    if (start < end) occupied[a.tile].push_back({start, static_cast<std::uint32_t>(end)});
  }
  // Pieces from different allocations may overlap or come unsorted; after this each tile's list is
  // sorted and disjoint.
  merge_occupied_intervals(occupied);
  return StagingArea(std::move(occupied), std::move(operation), exhausted_kind);
}

Result<std::uint32_t> StagingArea::next(std::uint16_t tile, std::uint64_t size) {
  // A tile outside the table gets the same out-of-window error that `claim` reports for it.
  if (tile >= cursors_.size()) return std::unexpected(claim(tile, EXCHANGE_WINDOW_BASE, 0).error());
  // Cursors never pass the window's end, so rounding one up cannot overflow.
  const std::uint32_t address = (cursors_[tile] + STAGING_ALIGNMENT - 1) / STAGING_ALIGNMENT * STAGING_ALIGNMENT;
  // With a cursor of 100 the buffer starts at (100 + 31) / 32 * 32 = 128; `size` is still 64-bit
  // here, so an oversized request fails before the casts below.
  if (std::uint64_t{address} + size > EXCHANGE_WINDOW_LIMIT) {
    std::string text = fmt::format("{} staging exhausts tile {} exchange window", operation_, tile);
    if (exhausted_kind_ == CompileErrorKind::Graph) return graph_error(std::move(text));
    return memory_error(std::move(text));
  }
  // When live data sits at the aligned address, the claim's error is returned and the cursor stays
  // where it was.
  OVU_TRY(claim(tile, address, static_cast<std::uint32_t>(size)));
  cursors_[tile] = address + static_cast<std::uint32_t>(size);
  return address;
}

Status StagingArea::claim(std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  OVU_TRY(check(tile, address, size));
  // A zero-size range occupies nothing, so no empty interval enters the list.
  if (size == 0) return {};
  OccupancyList& list = occupied_[tile];
  const std::uint32_t end = address + size;  // inside the window, as checked
  // No interval before the end reaches into the range, so inserting before the first one that
  // starts at or after the end keeps the list sorted and disjoint.
  const auto after = std::ranges::lower_bound(list, end, {}, &OccupiedInterval::start);
  list.insert(after, {address, end});
  return {};
}

Status StagingArea::check(std::uint16_t tile, std::uint32_t address, std::uint32_t size) const {
  const std::uint64_t end = std::uint64_t{address} + size;
  if (address < EXCHANGE_WINDOW_BASE || end > EXCHANGE_WINDOW_LIMIT || tile >= occupied_.size()) {
    return memory_error(fmt::format("tile {} cannot stage {} bytes at 0x{:x}: the exchange window is 0x{:x}..0x{:x}",
                                    tile, size, address, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT));
  }
  const OccupancyList& list = occupied_[tile];
  // The list is sorted by start and its intervals disjoint, so only the last interval starting
  // before the end can reach into the range.
  const auto after =
      std::ranges::lower_bound(list, end, {}, [](const OccupiedInterval& i) { return std::uint64_t{i.start}; });
  // Ranges that only touch count as clear: an interval ending exactly at `address` passes.
  if (after != list.begin() && std::prev(after)->end > address) {
    return memory_error(fmt::format("tile {} cannot stage {} bytes at 0x{:x}: live data occupies 0x{:x}..0x{:x}", tile,
                                    size, address, std::prev(after)->start, std::prev(after)->end));
  }
  return {};
}

Status check_plan_staging_clear(std::span<const Allocation> existing, std::uint16_t tile_count,
                                std::uint64_t live_from, std::span<const Allocation> plan) {
  // RESIDENT as the end takes in everything live at or after `live_from`; since nothing is
  // claimed, the plan's staging buffers are checked against the existing data only, not against
  // each other.
  const StagingArea area = StagingArea::live_during(existing, tile_count, live_from, RESIDENT, "appended plan");
  for (const Allocation& a : plan) {
    if (!a.kind.is_staging() || a.tile >= tile_count) continue;
    OVU_TRY(area.check(a.tile, a.address, a.size));
  }
  return {};
}

void insert_sorted(OccupancyList& list, OccupiedInterval interval) {
  // upper_bound places the new interval after any with the same start.
  const auto position = std::ranges::upper_bound(list, interval.start, {}, &OccupiedInterval::start);
  list.insert(position, interval);
}

}  // namespace ovu::planning
