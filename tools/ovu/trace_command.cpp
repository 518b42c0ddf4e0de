// `ovu trace`: the timeline of a schedule JSON file as trace-event JSON.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "schedule_file.hpp"
#include "views.hpp"

namespace ovu::tool {

namespace {

// Holds the options of one `ovu trace` run, filled by CLI11 through the shared pointer made in
// define_trace_command.
struct TraceCommand {
  std::string schedule_path;
  std::string output_path;
  TraceSettings settings;
};

// An unreadable file exits with EXIT_USAGE (2); a schedule that does not lower or a trace that
// cannot be written exits with EXIT_FAILED (1), as the footer states.
int run_trace(const TraceCommand& command, std::ostream& out, std::ostream& err) {
  auto document = read_schedule_file(command.schedule_path, err);
  if (!document) return EXIT_USAGE;
  // A document that carries its lowered programs is drawn as it stands; otherwise it is lowered here.
  if (!document->lowered) {
    auto lowered = lower_on_card(document->schedule);
    if (!lowered) {
      fmt::print(err, "error: {}: the schedule does not lower: {}\n", command.schedule_path, to_string(lowered.error()));
      return EXIT_FAILED;
    }
    document->lowered = std::move(*lowered);
  }
  // By this point document->lowered always holds a value, either from the file or from the
  // lowering above, so dereferencing it is sound; the document's names go through plan_names
  // before write_trace uses them.
  const bool written = write_trace(command.output_path, document->schedule, document->lowered->exchange_phases,
                                   document->lowered->tile_programs, plan_names(document->names), command.settings, out, err);
  return written ? EXIT_OK : EXIT_FAILED;
}

CommandRunner define_trace_command(CLI::App& app) {
  auto command = std::make_shared<TraceCommand>();
  app.footer(
      "\nThe trace opens in trace viewers that read the trace-event JSON format. Each tile is a track,\n"
      "grouped by its row on the card; compute phases are slices named by kernel, exchange epochs are\n"
      "slices as long as their horizon, sends are arrows (up to --flow-limit) and each tile's live SRAM\n"
      "is a counter. One trace microsecond stands for one cycle.\n"
      "\n"
      "Exit status: 0 done; 1 the schedule does not lower or the trace cannot be written; 2 invalid\n"
      "options or an unreadable schedule file.\n"
      "\n"
      "Example: ovu encoder --json schedule.json && ovu trace schedule.json -o schedule.trace.json");
  app.add_option("SCHEDULE", command->schedule_path, "schedule JSON file (docs/schedule-json.md)")
      ->required()
      ->type_name("FILE");
  app.add_option("-o,--output", command->output_path, "where to write the trace")->required()->type_name("FILE");
  add_trace_settings(app, command->settings);
  // The runner captures the shared pointer by value, so the settings parsed into it outlive this
  // function.
  return [command](std::ostream& out, std::ostream& err) { return run_trace(*command, out, err); };
}

const CommandRegistration trace_registration{
    "trace", "Write the timeline of a schedule JSON file as a trace for trace viewers.", define_trace_command};

}  // namespace

}  // namespace ovu::tool
