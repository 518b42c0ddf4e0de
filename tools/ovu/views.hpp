#pragma once
// Writing the views of a plan (timeline trace and SRAM map) to files, shared by every command
// that plans or reads a schedule.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "ovu/inspect/names.hpp"
#include "ovu/io/schedule_json.hpp"
#include "ovu/inspect/sram_map.hpp"
#include "ovu/inspect/trace.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/schedule.hpp"

namespace ovu::tool {

// The names a schedule document keeps, as the views take them, and back.
[[nodiscard]] inspect::PlanNames plan_names(const io::DocumentNames& names);
[[nodiscard]] io::DocumentNames document_names(const inspect::PlanNames& names);
// Names every block of `blocks` "MATRIX[block row,block column]" ("A[0,3]") in `names`.
void name_blocks(io::DocumentNames& names, std::string_view matrix, const std::vector<BlockPlacement>& blocks);

// How the timeline is drawn: nominal compute length and the cap on send arrows.
struct TraceSettings {
  std::uint64_t compute_cycles = inspect::DEFAULT_COMPUTE_PHASE_CYCLES;
  std::uint64_t flow_limit = inspect::DEFAULT_FLOW_LIMIT;
  // Compute phase lengths modeled by a run on the simulated card, by phase; the rest are nominal.
  std::map<std::uint64_t, std::uint64_t> modeled_compute_cycles;
};

// Declares --compute-cycles and --flow-limit on `app`.
void add_trace_settings(CLI::App& app, TraceSettings& settings);

// Writes the trace of a lowered schedule to `path` and prints what was written (and the note
// when arrows were left out). False, with the reason on `err`, when it cannot be built or written.
bool write_trace(const std::string& path, const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchanges,
                 const std::vector<LoweredTileProgram>& programs, const inspect::PlanNames& names,
                 const TraceSettings& settings, std::ostream& out, std::ostream& err);

// Writes the SRAM map page of `schedule` to `path`.
bool write_map(const std::string& path, const Schedule& schedule, const inspect::MapOptions& options, std::ostream& out,
               std::ostream& err);

}  // namespace ovu::tool
