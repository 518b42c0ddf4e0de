#pragma once
// The receive buffers of an appended exchange phase, for every planner that receives data.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/tile_map.hpp"
#include "ovu/schedule.hpp"

namespace ovu::planning {

// Receive buffers start at multiples of this inside the exchange window.
inline constexpr std::uint32_t STAGING_ALIGNMENT = 32;

// The receive buffers of exchange phase p on every tile. A buffer staged in p is written during p
// and read by the compute phase p + 1, so it must lie inside the exchange window and keep clear of
// everything live on its tile during [p, p + 2) — the caller's data as well as buffers handed out
// here. Buffers come either one after another from the start of the window (`next`) or at an
// address the planner fixes (`claim`).
class StagingArea {
 public:
  // Reads what `allocations` keep live in the exchange window during [exchange_phase,
  // exchange_phase + 2) on tiles below `tile_count`; allocations on other tiles are the verifier's
  // to report. `operation` names the planner in the exhaustion error, of kind `exhausted_kind`.
  [[nodiscard]] static StagingArea of(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                      std::uint64_t exchange_phase, std::string operation,
                                      CompileErrorKind exhausted_kind = CompileErrorKind::Memory);
  // The same for buffers read up to `live_until` (exclusive): what the allocations keep live in
  // the exchange window during [live_from, live_until).
  [[nodiscard]] static StagingArea live_during(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                               std::uint64_t live_from, std::uint64_t live_until,
                                               std::string operation,
                                               CompileErrorKind exhausted_kind = CompileErrorKind::Memory);

  // The next STAGING_ALIGNMENT-aligned address after the buffers `next` gave `tile` before (the
  // window's base at first) where `size` bytes fit, claimed as by `claim`. When they would run past
  // the window's end: "{operation} staging exhausts tile {tile} exchange window".
  [[nodiscard]] Result<std::uint32_t> next(std::uint16_t tile, std::uint64_t size);

  // Claims [address, address + size) on `tile`, or a Memory error naming the tile when the range
  // leaves the exchange window or meets data live there (nothing is claimed then).
  [[nodiscard]] Status claim(std::uint16_t tile, std::uint32_t address, std::uint32_t size);

  // As `claim`, without claiming: the range stays free for later buffers.
  [[nodiscard]] Status check(std::uint16_t tile, std::uint32_t address, std::uint32_t size) const;

 private:
  StagingArea(std::vector<OccupancyList> occupied, std::string operation, CompileErrorKind exhausted_kind)
      : occupied_(std::move(occupied)),
        cursors_(occupied_.size(), EXCHANGE_WINDOW_BASE),
        operation_(std::move(operation)),
        exhausted_kind_(exhausted_kind) {}

  std::vector<OccupancyList> occupied_;  // per tile, sorted by start
  std::vector<std::uint32_t> cursors_;   // per tile: the end of the last buffer `next` gave it
  std::string operation_;
  CompileErrorKind exhausted_kind_;
};

// A plan appended after `existing` (allocations on tiles below `tile_count`) lands its staging
// buffers at fixed places in the exchange window in its own phases, all from `live_from` on: fails
// as `StagingArea::claim` does when one of the staging allocations among `plan` meets data of
// `existing` live at or after `live_from`.
[[nodiscard]] Status check_plan_staging_clear(std::span<const Allocation> existing, std::uint16_t tile_count,
                                              std::uint64_t live_from, std::span<const Allocation> plan);

// Inserts `interval` into a list sorted by start, keeping it sorted.
void insert_sorted(OccupancyList& list, OccupiedInterval interval);

}  // namespace ovu::planning
