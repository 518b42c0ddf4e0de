// `ovu lower FILE.json`: lowers a schedule document on the card and prints the summary.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "lowering_summary.hpp"
#include "schedule_file.hpp"
#include "verify_option.hpp"

namespace ovu::tool {

namespace {

// Options of `ovu lower`, filled in by CLI11 while the command line is parsed. `path` is required,
// and an absent `json_path` means no JSON file is written. `verify` is bound by add_verify_flag.
struct LowerCommand {
  std::string path;
  std::optional<std::string> json_path;
  bool verify = false;
};

// Reads the document, prints its size, lowers it, prints both summaries and stores the result in
// the document. It then optionally verifies and writes it. An unreadable input gives EXIT_USAGE,
// and a lowering error gives EXIT_FAILED before anything is stored.
int run_lower(const LowerCommand& command, std::ostream& out, std::ostream& err) {
  auto document = read_schedule_file(command.path, err);
  if (!document) return EXIT_USAGE;
  fmt::print(out, "{}: {} tiles, {} phases, {} allocations\n", command.path, document->schedule.tile_count,
             document->schedule.phases.size(), document->schedule.allocations.size());
  auto lowered = lower_on_card(document->schedule);
  if (!lowered) {
    fmt::print(err, "error: {}\n", to_string(lowered.error()));
    return EXIT_FAILED;
  }
  print_lowered_exchanges(out, lowered->exchange_phases);
  print_tile_programs(out, lowered->tile_programs);
  // The document's own lowered programs, if any, are replaced by the ones made here.
  document->lowered = std::move(*lowered);
  // Verification runs on the lowered programs just moved into the document, so it must come after
  // the move. Its status is held back and returned only if the JSON write (when asked for)
  // succeeds; a failed write returns EXIT_FAILED instead.
  const int verified = command.verify ? print_verification(document->schedule, &*document->lowered, out) : EXIT_OK;
  if (command.json_path && !write_schedule_file(*command.json_path, *document, out, err)) return EXIT_FAILED;
  return verified;
}

CommandRunner define_lower_command(CLI::App& app) {
  // Shared pointer: CLI11 writes into these fields during parsing, and the runner returned below
  // keeps the same object alive after this function returns.
  auto command = std::make_shared<LowerCommand>();
  app.footer(
      "\nOutput: per exchange phase its groups, slots, launches, horizon and payload; the tile programs'\n"
      "step counts.\n"
      "\n"
      "Exit status: 0 done; 1 the schedule does not lower, --verify finds an error, or the JSON file\n"
      "cannot be written; 2 the input cannot be read or is not a schedule document.\n"
      "\n"
      "Example: ovu lower schedule.json --json lowered.json");
  app.add_option("FILE", command->path, "schedule JSON document (docs/schedule-json.md)")->required();
  app.add_option("--json", command->json_path,
                 "write the schedule with its lowered exchange phases and tile programs as JSON to FILE")
      ->type_name("FILE");
  add_verify_flag(app, command->verify);
  // The runner is called only after parsing, so by then `*command` holds the parsed options.
  return [command](std::ostream& out, std::ostream& err) { return run_lower(*command, out, err); };
}

const CommandRegistration lower_registration{
    "lower",
    "Lower a schedule JSON document on the 1472-tile card: exchange phases to timed instruction\n"
    "words, then one program per tile; print a summary and optionally write the result as JSON.",
    define_lower_command};

}  // namespace

}  // namespace ovu::tool
