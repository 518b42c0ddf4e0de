/*
 * Registers the `--verify` flag and runs the plan checks for planning commands. print_verification
 * uses the plan verifier with the lowered exchange phases and tile programs when they are given,
 * and the schedule verifier alone otherwise. It drops findings outside the selected checks, counts
 * error and information findings, and prints the kept findings with any tensor names the document
 * has. It ends with a verdict line and returns the exit code. An allocation index the caller
 * passes is reused; otherwise one is built for this call only.
 */
#include "verify_option.hpp"

#include <optional>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "command.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "progress.hpp"

namespace ovu::tool {

void add_verify_flag(CLI::App& app, bool& verify) {
  app.add_flag("--verify", verify,
               "check the plan with the schedule and program verifier; findings make the command exit with 1");
}

namespace {

// The names of the tensors a finding concerns, on a line of its own, when the document names any.
void print_finding_names(std::ostream& out, const Finding& finding, const io::DocumentNames& names) {
  std::vector<std::string> named;
  for (TensorId tensor : finding.tensors) {
    // Tensors with no name in the document are skipped, so a finding whose tensors are all unnamed
    // prints no extra line.
    if (const auto found = names.tensors.find(tensor); found != names.tensors.end()) {
      named.push_back(fmt::format("tensor {} is {}", tensor.value, found->second));
    }
  }
  if (!named.empty()) fmt::print(out, "        ({})\n", fmt::join(named, ", "));
}

}  // namespace

int print_verification(const Schedule& schedule, const io::LoweredPrograms* lowered, std::ostream& out,
                       const VerifyPrinting& printing, VerifyCounts* counts) {
  Stage stage("verifying", "verified");
  // One allocation index serves both verifiers.
  std::optional<AllocationIndex> built;
  // `built` lives until the function returns, so the `index` reference stays valid through
  // verification.
  if (printing.index == nullptr) built.emplace(schedule.allocations);
  const AllocationIndex& index = printing.index != nullptr ? *printing.index : *built;
  const VerifyReport report = lowered != nullptr ? verify_plan(schedule, exchange::Topology::k770(),
                                                               lowered->exchange_phases, lowered->tile_programs, index)
                                                 : verify(schedule, index);
  std::size_t errors = 0;
  std::size_t infos = 0;
  std::vector<const Finding*> printed;
  for (const Finding& finding : report.findings) {
    // A filtered-out finding is neither counted nor printed, so it cannot fail the command: with
    // checks {"x"}, an error of check "y" leaves errors at 0 and returns EXIT_OK.
    if (!printing.checks.empty() && !printing.checks.contains(finding.check)) continue;
    const bool error = finding.severity == Severity::Error;
    (error ? errors : infos) += 1;
    // These are pointers into `report.findings`, which outlives the printing loop.
    if (error || printing.show_info) printed.push_back(&finding);
  }
  stage.finish({log::field("errors", errors), log::field("information", infos)});
  fmt::print(out, "\nverification of the schedule{}:\n", lowered != nullptr ? " and its lowered programs" : "");
  for (const Finding* finding : printed) {
    const bool error = finding->severity == Severity::Error;
    // "info " is padded to the width of "error" so the finding texts line up.
    fmt::print(out, "  {} {}\n", error ? "error" : "info ", to_string(*finding));
    print_finding_names(out, *finding, printing.names);
  }
  if (counts != nullptr) *counts = {errors, infos};
  // The plural follows each count: 1 error prints "1 error", 0 or 2 print "errors".
  fmt::print(out, "{}: {} error{}, {} information finding{}\n", errors == 0 ? "sound" : "NOT SOUND", errors,
             errors == 1 ? "" : "s", infos, infos == 1 ? "" : "s");
  return errors == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace ovu::tool
