#pragma once
// A plan as a timeline in the trace-event JSON format that common trace viewers open: one track
// per tile, grouped by the tile's row on the card, with compute and exchange slices, send/receive
// arrows and each tile's live SRAM as a counter.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/inspect/names.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/schedule.hpp"

namespace ovu::inspect {

// The schedule states no cost for a kernel, so every compute phase is drawn with this many cycles.
inline constexpr std::uint64_t DEFAULT_COMPUTE_PHASE_CYCLES = 1000;
// Above this many sends the arrows would bury the slices; the rest are left out, with a note.
inline constexpr std::uint64_t DEFAULT_FLOW_LIMIT = 1024;

struct TraceOptions {
  std::uint64_t compute_phase_cycles = DEFAULT_COMPUTE_PHASE_CYCLES;  // at least 1
  std::uint64_t flow_limit = DEFAULT_FLOW_LIMIT;  // most send/receive arrows written; 0 writes none
  PlanNames names{};
  // Modeled lengths of compute phases, by phase index, from a run on the simulated card; a
  // compute phase listed here lasts its modeled cycles (at least 1) instead of the nominal length.
  std::map<std::uint64_t, std::uint64_t> modeled_compute_cycles{};
  bool operator==(const TraceOptions&) const = default;
};

struct TimelineTrace {
  std::string json{};             // the trace file's content
  std::uint64_t total_cycles = 0;  // length of the whole timeline
  std::uint64_t events = 0;        // entries in "traceEvents"
  std::uint64_t flows_written = 0;  // send/receive arrows drawn
  std::uint64_t flows_total = 0;    // sends in the plan (one per group destination)
  // Empty unless arrows were left out; then says how many and how to see them all.
  std::string note{};
  bool operator==(const TimelineTrace&) const = default;
};

// The timeline of `schedule` lowered into `exchanges` and `programs` (the results of
// `lower_exchanges` and `lower_tile_programs` on `topology`). Time counts cycles (the trace's
// microsecond unit stands for one cycle): phases follow each other; an exchange phase lasts the
// sum of its epochs' horizons, a compute phase its modeled cycles when given, else `compute_phase_cycles`, shared evenly by a tile's
// commands when it runs several. Idle tiles have no slice. Fails when the lowered records do not
// belong to the schedule (a phase, epoch or tile that it does not have) or a tile is not on the
// topology.
[[nodiscard]] Result<TimelineTrace> timeline_trace(const Schedule& schedule,
                                                   const std::vector<LoweredExchangePhase>& exchanges,
                                                   const std::vector<LoweredTileProgram>& programs,
                                                   const exchange::Topology& topology, const TraceOptions& options);

std::ostream& operator<<(std::ostream& os, const TraceOptions& value);
std::ostream& operator<<(std::ostream& os, const TimelineTrace& value);

}  // namespace ovu::inspect
