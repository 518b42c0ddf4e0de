#pragma once
// What every planning command does after it has printed its plan: lower it on the card (--lower),
// verify it (--verify) and write the schedule document (--json).
#include <optional>
#include <ostream>
#include <string>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace CLI {
class App;
}

namespace ovu::tool {

struct PlannedOutput {
  bool lower = false;
  bool verify = false;
  std::optional<std::string> json_path;
};

// Returns EXIT_OK, or EXIT_FAILED when lowering fails, the verifier reports errors or the file cannot
// be written. The JSON is written even for a plan with findings: it is what one inspects them in.
// Prints a planner's error; returns EXIT_USAGE for a Graph error (the request itself is invalid),
// EXIT_FAILED otherwise (the plan does not fit).
int report_plan_error(const CompileError& error, std::ostream& err);

// Prints the phase, allocation, transfer and command totals and the largest resident data of one tile.
void print_schedule_totals(std::ostream& out, const Schedule& schedule);

// Adds --lower, --verify and --json FILE, filling `output`.
void add_planned_output_options(CLI::App& app, PlannedOutput& output);

int lower_verify_and_write(const Schedule& schedule, const PlannedOutput& output, std::ostream& out,
                           std::ostream& err);

}  // namespace ovu::tool
