/*
 * Writes a plan's views to files. write_trace builds a timeline trace from the schedule plus its
 * lowered exchanges and programs; write_map builds an SRAM map page from the schedule alone. Both
 * use the k770 topology and pass their text to write_file, which reports success through a
 * progress stage and failure on `err`. plan_names and document_names convert between the two name
 * types by copying their tensor and operation maps. name_blocks adds block names, and
 * add_trace_settings binds the trace flags to a TraceSettings that write_trace reads later.
 */
#include "views.hpp"

#include <fstream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "progress.hpp"
#include "ovu/exchange/topology.hpp"

namespace ovu::tool {

namespace {

// Opens in binary mode so the content is written byte for byte.
bool write_file(const std::string& path, const std::string& content, std::ostream& err) {
  Stage stage("writing " + path, "wrote");
  std::ofstream file(path, std::ios::binary);
  if (!file) {
    // Cancelling keeps the stage from reporting the file as written.
    stage.cancel();
    fmt::print(err, "error: cannot open {} for writing\n", path);
    return false;
  }
  file << content;
  // The stream is checked again after close because close flushes, and a failed flush only shows
  // up here.
  file.close();
  if (!file) {
    stage.cancel();
    fmt::print(err, "error: failed writing {}\n", path);
    return false;
  }
  stage.finish({log::field("file", path), log::field("bytes", content.size())});
  return true;
}

}  // namespace

inspect::PlanNames plan_names(const io::DocumentNames& names) { return {names.tensors, names.operations}; }

io::DocumentNames document_names(const inspect::PlanNames& names) { return {names.tensors, names.operations}; }

void name_blocks(io::DocumentNames& names, std::string_view matrix, const std::vector<BlockPlacement>& blocks) {
  for (const BlockPlacement& block : blocks) {
    // emplace keeps an existing entry, so a tensor that is already named is not renamed. For
    // matrix "B", block row 2 and column 1 give "B[2,1]".
    names.tensors.emplace(block.tensor, fmt::format("{}[{},{}]", matrix, block.block_row, block.block_column));
  }
}

void add_trace_settings(CLI::App& app, TraceSettings& settings) {
  // The lower bound of 1 rules out zero-length compute phases. The flow limit below may be 0,
  // meaning no arrows.
  app.add_option("--compute-cycles", settings.compute_cycles,
                 "cycles drawn for every compute phase in the trace (the schedule states no kernel cost)")
      ->capture_default_str()
      ->check(whole_number_u64(1, "a whole number from 1 to 18446744073709551615"));
  app.add_option("--flow-limit", settings.flow_limit,
                 "most send arrows drawn in the trace; beyond it they are left out with a note (0: none)")
      ->capture_default_str()
      ->check(whole_number_u64(0, "a whole number from 0 to 18446744073709551615"));
}

bool write_trace(const std::string& path, const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchanges,
                 const std::vector<LoweredTileProgram>& programs, const inspect::PlanNames& names,
                 const TraceSettings& settings, std::ostream& out, std::ostream& err) {
  inspect::TraceOptions options;
  options.compute_phase_cycles = settings.compute_cycles;
  options.flow_limit = settings.flow_limit;
  options.names = names;
  // Phases listed in the modeled map take their modeled length; all other phases use
  // compute_phase_cycles.
  options.modeled_compute_cycles = settings.modeled_compute_cycles;
  const auto trace = inspect::timeline_trace(schedule, exchanges, programs, exchange::Topology::k770(), options);
  if (!trace) {
    fmt::print(err, "error: {}\n", to_string(trace.error()));
    return false;
  }
  if (!write_file(path, trace->json, err)) return false;
  // The summary describes lengths as nominal only when no phase was modeled.
  const std::string lengths = settings.modeled_compute_cycles.empty()
                                  ? fmt::format("{} per compute phase", settings.compute_cycles)
                                  : std::string("compute phases as long as the run modeled them");
  fmt::print(out, "\nwrote timeline trace to {}: {} events over {} cycles ({}), {} send arrows\n", path,
             trace->events, trace->total_cycles, lengths, trace->flows_written);
  if (!trace->note.empty()) fmt::print(out, "note: {}\n", trace->note);
  return true;
}

bool write_map(const std::string& path, const Schedule& schedule, const inspect::MapOptions& options, std::ostream& out,
               std::ostream& err) {
  const auto page = inspect::sram_map_html(schedule, exchange::Topology::k770(), options);
  if (!page) {
    fmt::print(err, "error: {}\n", to_string(page.error()));
    return false;
  }
  if (!write_file(path, *page, err)) return false;
  // The tile and allocation counts come from the schedule, not from the written page.
  fmt::print(out, "\nwrote SRAM map to {} ({} tiles, {} allocations)\n", path, schedule.tile_count,
             schedule.allocations.size());
  return true;
}

}  // namespace ovu::tool
