// `ovu verify FILE.json`: checks a schedule document with the verifier.
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "schedule_file.hpp"
#include "verify_option.hpp"

namespace ovu::tool {

namespace {

// Holds the options of one `ovu verify` run: the file, the repeatable --check names and whether
// information findings are printed in full.
struct VerifyCommand {
  std::string path;
  std::vector<std::string> checks;
  bool show_info = false;
};

// Prints a one-line header about the document, lowers it on the card if it carries no programs,
// then runs and prints the verification; an unreadable file exits with EXIT_USAGE before any
// output on out.
int run_verify(const VerifyCommand& command, std::ostream& out, std::ostream& err) {
  auto document = read_schedule_file(command.path, err);
  if (!document) return EXIT_USAGE;
  const Schedule& schedule = document->schedule;
  std::size_t exchange_phases = 0;
  for (const Phase& phase : schedule.phases) exchange_phases += phase.is_exchange() ? 1 : 0;
  fmt::print(out, "{}: {} tiles, {} phases ({} exchange), {} allocations, {}\n", command.path, schedule.tile_count,
             schedule.phases.size(), exchange_phases, schedule.allocations.size(),
             document->lowered ? "with lowered programs" : "no lowered programs: lowering it on the card");
  // The --check names become a set, so a check named twice counts once.
  VerifyPrinting printing{command.show_info, std::set<std::string>(command.checks.begin(), command.checks.end()),
                          document->names};
  if (!document->lowered) {
    // Without programs of its own, the document's schedule is lowered here, so that the program
    // checks still run; a schedule that does not lower is a finding of its own.
    auto lowered = lower_on_card(schedule);
    // When lowering fails, the schedule checks still print with no programs (nullptr). The
    // lowering error follows on out as a finding, not on err, and the exit is EXIT_FAILED whatever
    // print_verification returned.
    if (!lowered) {
      print_verification(schedule, nullptr, out, printing);
      fmt::print(out, "the schedule does not lower: {}\n", to_string(lowered.error()));
      return EXIT_FAILED;
    }
    document->lowered = std::move(*lowered);
  }
  // Here the exit status is exactly what print_verification returns, which the footer gives as 0
  // when sound and 1 on findings.
  return print_verification(schedule, &*document->lowered, out, printing);
}

CommandRunner define_verify_command(CLI::App& app) {
  auto command = std::make_shared<VerifyCommand>();
  app.footer(
      "\nChecks: bounds (tiles, SRAM, peak_sram), reachability (every operand and transfer end resolves by\n"
      "the address rules), liveness (every use inside its lifetime), clobber (no two regions in use at\n"
      "once share bytes; a region declared an alias of a tensor (\"alias_of\") lying wholly inside that\n"
      "tensor's live storage is reported as information), exchange\n"
      "(transfer sanity); and on the lowered programs: lowered_structure, exchange_program,\n"
      "exchange_timing, exchange_count, exchange_address, exchange_roles, exchange_horizon and\n"
      "tile_program. A document without lowered programs is lowered on the 1472-tile card first.\n"
      "\n"
      "Exit status: 0 sound; 1 findings (errors), or the schedule does not lower; 2 the file cannot be\n"
      "read or is not a schedule document (the message names the JSON path of the first bad field).\n"
      "\n"
      "Example: ovu encoder --json schedule.json && ovu verify schedule.json");
  app.add_option("FILE", command->path, "schedule JSON document (docs/schedule-json.md), as ovu encoder --json writes")
      ->required();
  // CLI11's IsMember limits --check to the names in checks::ALL, so an unknown check name is
  // refused while the options are parsed.
  app.add_option("--check", command->checks, "report only the findings of this check (repeatable)")
      ->type_name("NAME")
      ->check(CLI::IsMember(std::vector<std::string>(checks::ALL.begin(), checks::ALL.end())));
  app.add_flag("--info", command->show_info, "also print information findings (aliases), not only their count");
  return [command](std::ostream& out, std::ostream& err) { return run_verify(*command, out, err); };
}

const CommandRegistration verify_registration{
    "verify",
    "Check a schedule JSON document and its lowered programs with the verifier: every byte where\n"
    "it is read, nothing live overwritten, every exchange word timed and addressed as planned.",
    define_verify_command};

}  // namespace

}  // namespace ovu::tool
