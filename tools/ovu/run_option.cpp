/*
 * Adds the --run options and turns a requested run into output and an exit code. run_if_requested
 * calls the supplied run_plan with the seed inside a Stage, finishing it with the cycle count or
 * cancelling it on failure. It then hands the result to report_run, which prints the comparison
 * and cycle figures and writes the optional trace.
 */
#include "run_option.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "progress.hpp"
#include "views.hpp"

namespace ovu::tool {

void add_run_options(CLI::App& app, RunRequest& request) {
  app.add_flag("--run", request.run,
               "run the plan on the simulated card with seeded inputs and compare the result, bit for bit, with the "
               "host evaluation");
  app.add_option("--seed", request.seed, "seed of the --run inputs")->capture_default_str();
  app.add_option("--run-trace", request.trace_path,
                 "with --run, write the timeline trace with the compute phases as long as the run modeled them");
}

int report_run(const sim::Result<runs::PlanRun>& ran, const Schedule& schedule, const RunRequest& request,
               std::ostream& out, std::ostream& err) {
  if (!ran) {
    fmt::print(err, "error: the run failed: {}\n", to_string(ran.error()));
    return EXIT_FAILED;
  }
  const sim::RunReport& r = ran->report;
  fmt::print(out, "\nrun (seed {}): {}\n", request.seed, runs::describe(ran->comparison, ran->got.values.size()));
  fmt::print(out, "modeled cycles: {} ({} exchange, {} compute); utilisation {:.1f}% of the card's multiply-add peak\n",
             r.total_cycles, r.exchange_cycles, r.compute_cycles, 100.0 * r.utilisation);
  fmt::print(out, "exchanged {} bytes; {} kernel invocations; simulated in {:.3f} s\n", r.payload_bytes,
             r.kernel_invocations, ran->simulation_seconds);
  if (request.trace_path) {
    TraceSettings settings;
    // The trace takes its compute-phase lengths from this run's report.
    settings.modeled_compute_cycles = sim::compute_phase_cycles(r);
    if (!write_trace(*request.trace_path, schedule, ran->exchanges, ran->programs, inspect::PlanNames{}, settings, out,
                     err)) {
      return EXIT_FAILED;
    }
  }
  return ran->comparison.bits_equal ? EXIT_OK : EXIT_FAILED;
}

int run_if_requested(int written, const RunRequest& request,
                     const std::function<sim::Result<runs::PlanRun>(const runs::RunOptions&)>& run_plan,
                     const Schedule& schedule, std::ostream& out, std::ostream& err) {
  if (!request.run) return written;
  runs::RunOptions options;
  options.seed = request.seed;
  options.check_error_bound = false;
  Stage stage("simulating the card", "simulated");
  sim::Result<runs::PlanRun> result = run_plan(options);
  if (result) {
    stage.finish({log::field("cycles", result->report.total_cycles)});
  } else {
    // A failed run cancels the stage without an event; report_run still runs below to print the
    // error.
    stage.cancel();
  }
  const int ran = report_run(result, schedule, request, out, err);
  // The first failure wins: with written EXIT_FAILED and a bit-equal run, EXIT_FAILED is returned;
  // with written EXIT_OK, the run's code is.
  return written != EXIT_OK ? written : ran;
}

}  // namespace ovu::tool
