// `ovu show FILE.json`: a schedule document as readable text.
#include <memory>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "schedule_file.hpp"
#include "show.hpp"

namespace ovu::tool {

namespace {

// Holds the options of one `ovu show` run; the shared pointer made in define_show_command keeps it
// alive while CLI11 fills it and until the runner reads it.
struct ShowCommand {
  std::string path;
  ShowFilter filter;
  bool lower = false;
};

// An unreadable file exits with EXIT_USAGE. Lowering happens only with --lower on a document
// without lowered programs, and a document already lowered is shown as it stands even with
// --lower.
int run_show(ShowCommand& command, std::ostream& out, std::ostream& err) {
  auto document = read_schedule_file(command.path, err);
  if (!document) return EXIT_USAGE;
  if (!document->lowered && command.lower) {
    auto lowered = lower_on_card(document->schedule);
    if (!lowered) {
      fmt::print(err, "error: {}: the schedule does not lower: {}\n", command.path, to_string(lowered.error()));
      return EXIT_FAILED;
    }
    // Stored in the document, the lowering reaches print_show exactly as lowered programs carried
    // by the file would.
    document->lowered = std::move(*lowered);
  }
  print_show(out, *document, command.filter);
  return EXIT_OK;
}

CommandRunner define_show_command(CLI::App& app) {
  auto command = std::make_shared<ShowCommand>();
  app.footer(
      "\nOutput: every phase with its kernel commands (tile, kernel, output and input tensors, arguments)\n"
      "or transfers (source and destination tile, tensor, bytes); every tile's allocations by address\n"
      "(range, bytes, tensor, home or staging, lifetime); and, when the document carries lowered programs\n"
      "(or with --lower), every tile's program step by step: kernel invocations with their operand\n"
      "addresses, and each exchange word in hex next to what it does (send or receive, address, words,\n"
      "cycle). Tensors and operations are named when the document names them.\n"
      "\n"
      "Exit status: 0 done; 1 --lower and the schedule does not lower; 2 invalid options or an\n"
      "unreadable schedule file.\n"
      "\n"
      "Example: ovu gemm --rows 128 --inner 128 --columns 128 --lower --json g.json && ovu show g.json --tile 3 --phase 2..4");
  app.add_option("FILE", command->path, "schedule JSON document (docs/schedule-json.md)")->required();
  add_show_filter_options(app, command->filter, "--tile", "--phase");
  app.add_flag("--lower", command->lower, "lower a document without lowered programs on the card to show them");
  // The runner captures the shared pointer by value, so the options parsed into it outlive this
  // function.
  return [command](std::ostream& out, std::ostream& err) { return run_show(*command, out, err); };
}

const CommandRegistration show_registration{
    "show",
    "Print a schedule JSON document as text: phases with commands and transfers, allocations per\n"
    "tile, and every tile's lowered program with each exchange word decoded next to its hex.",
    define_show_command};

}  // namespace

}  // namespace ovu::tool
