#pragma once
// --run for the planning commands: the plan runs on the simulated card with seeded inputs and its
// results are compared, bit for bit, with the host evaluation.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "ovu/runs/runs.hpp"

namespace CLI {
class App;
}

namespace ovu::tool {

struct RunRequest {
  bool run = false;
  std::uint64_t seed = 1;
  std::optional<std::string> trace_path;  // timeline with the run's modeled compute lengths
};

// Adds --run, --seed and --run-trace FILE.
void add_run_options(CLI::App& app, RunRequest& request);

// Prints what the run gave (the comparison, modeled cycles and utilisation, simulation time) and
// writes the trace when asked. EXIT_OK when the bits are equal; EXIT_FAILED on a mismatch, a run
// that fails (the plan does not lower, a kernel has no model, …) or a trace that cannot be written.
int report_run(const sim::Result<runs::PlanRun>& ran, const Schedule& schedule, const RunRequest& request,
               std::ostream& out, std::ostream& err);

// What a planning command returns after `lower_verify_and_write` gave `written`: without --run
// that; with it, the plan run by `run_plan` (given the seed, without the FP64 bound check) and
// reported. The first failure wins.
int run_if_requested(int written, const RunRequest& request,
                     const std::function<sim::Result<runs::PlanRun>(const runs::RunOptions&)>& run_plan,
                     const Schedule& schedule, std::ostream& out, std::ostream& err);

}  // namespace ovu::tool
