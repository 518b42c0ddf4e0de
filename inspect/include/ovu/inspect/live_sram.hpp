#pragma once
// How many bytes of each tile's SRAM hold live data in each phase.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu::inspect {

// From phase `phase` on (until the next change), `bytes` bytes of the tile are live.
struct LiveSramChange {
  std::uint64_t phase = 0;
  std::uint64_t bytes = 0;
  bool operator==(const LiveSramChange&) const = default;
};

struct TileLiveSram {
  // Ascending by phase; starts at phase 0 whenever the schedule has a phase; consecutive entries
  // differ in `bytes`.
  std::vector<LiveSramChange> changes{};
  std::uint64_t peak_bytes = 0;  // the largest `bytes`
  bool operator==(const TileLiveSram&) const = default;
};

// Per tile (index = tile, `tile_count` entries): the bytes covered by the allocations live in each
// phase, counting bytes shared by several live allocations (aliases) once. An allocation is live
// in phase p when live_from <= p < live_until. Fails when an allocation names a tile at or beyond
// `tile_count`.
[[nodiscard]] Result<std::vector<TileLiveSram>> live_sram(const Schedule& schedule);

// The peak live SRAM of a plan: the most bytes live at once on one tile (aliases counted once),
// over every tile, and the lowest-numbered tile reaching it. This is what the command line, the
// SRAM map and the docs call "peak live bytes". (A producer's `peak_sram` is another quantity: the
// highest byte it uses above its memory base.)
struct PeakLiveSram {
  std::uint16_t tile = 0;
  std::uint64_t bytes = 0;
  bool operator==(const PeakLiveSram&) const = default;
};
[[nodiscard]] PeakLiveSram peak_live_sram(const std::vector<TileLiveSram>& tiles);

std::ostream& operator<<(std::ostream& os, const LiveSramChange& value);
std::ostream& operator<<(std::ostream& os, const TileLiveSram& value);

}  // namespace ovu::inspect
