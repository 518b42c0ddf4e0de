#include "verify_option.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "ovu/exchange/topology.hpp"
#include "progress.hpp"

namespace ovu::tool {

void add_verify_flag(CLI::App& app, bool& verify) {
  app.add_flag("--verify", verify,
               "check the plan with the schedule and program verifier; findings make the command exit with 1");
}

int print_verification(const Schedule& schedule, const io::LoweredPrograms* lowered, std::ostream& out,
                       const VerifyPrinting& printing) {
  Stage stage("verifying", "verified");
  VerifyReport report = verify(schedule);
  if (lowered != nullptr) {
    const VerifyReport programs = verify_lowered(schedule, exchange::Topology::k770(), lowered->exchange_phases,
                                                 lowered->tile_programs);
    report.findings.insert(report.findings.end(), programs.findings.begin(), programs.findings.end());
  }
  stage.finish({log::field("findings", report.findings.size())});
  std::size_t errors = 0;
  std::size_t infos = 0;
  fmt::print(out, "\nverification of the schedule{}:\n", lowered != nullptr ? " and its lowered programs" : "");
  for (const Finding& finding : report.findings) {
    if (!printing.checks.empty() && !printing.checks.contains(finding.check)) continue;
    const bool error = finding.severity == Severity::Error;
    (error ? errors : infos) += 1;
    if (error || printing.show_info) fmt::print(out, "  {} {}\n", error ? "error" : "info ", to_string(finding));
  }
  fmt::print(out, "{}: {} error{}, {} information finding{}\n", errors == 0 ? "sound" : "NOT SOUND", errors,
             errors == 1 ? "" : "s", infos, infos == 1 ? "" : "s");
  return errors == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace ovu::tool
