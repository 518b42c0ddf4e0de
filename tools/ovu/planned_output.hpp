#pragma once
// What every planning command does after it has printed its plan: lower it on the card (--lower),
// verify it (--verify) and write the schedule document (--json).
#include <optional>
#include <ostream>
#include <string>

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
// Adds --lower, --verify and --json FILE, filling `output`.
void add_planned_output_options(CLI::App& app, PlannedOutput& output);

int lower_verify_and_write(const Schedule& schedule, const PlannedOutput& output, std::ostream& out,
                           std::ostream& err);

}  // namespace ovu::tool
