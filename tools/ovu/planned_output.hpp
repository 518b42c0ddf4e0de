#pragma once
// What every planning command does after it has printed its plan: lower it on the card (--lower),
// verify it (--verify) and write the schedule document (--json).
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ovu/error.hpp"
#include "ovu/io/schedule_json.hpp"
#include "ovu/log.hpp"
#include "ovu/schedule.hpp"
#include "progress.hpp"
#include "show.hpp"

namespace CLI {
class App;
}

namespace ovu::tool {

struct PlannedOutput {
  bool lower = false;
  bool verify = false;
  std::optional<std::string> json_path;
  std::optional<std::string> summary_json_path;
  bool show = false;  // print the plan and its lowered programs as text (ovu show)
  ShowFilter show_filter;

  // Whether anything asked for will show tensor names: the document, the text view or findings.
  [[nodiscard]] bool shows_names() const { return json_path.has_value() || show || verify; }
};

// What a command's schedule document holds beyond the schedule: the name its messages give the
// document and a writer of the command's own members (placements, say) after the schedule's.
struct DocumentExtras {
  std::string_view what = "schedule JSON";
  std::function<void(io::JsonWriter&)> members{};  // none when empty
};

// Prints "error: " and the error's display text, then "note: " and its note on a line of its own when
// it carries one (the condition that failed, for a message covering several causes).
void print_compile_error(std::ostream& err, const CompileError& error);

// Prints a planner's error (`print_compile_error`); returns EXIT_USAGE for a Graph error (the request itself is invalid),
// EXIT_FAILED otherwise (the plan does not fit).
int report_plan_error(const CompileError& error, std::ostream& err);

// Prints the phase, allocation, transfer and command totals and the largest resident data of one tile.
void print_schedule_totals(std::ostream& out, const Schedule& schedule);

// The counts a plan's stage event carries: phases, allocations and tiles.
std::vector<log::Field> schedule_counts(const Schedule& schedule);

inline const Schedule& schedule_of(const Schedule& schedule) { return schedule; }
template <class Plan>
const Schedule& schedule_of(const Plan& plan) {
  return plan.schedule;
}

// Calls `planner` (returning a Result of a schedule or of a plan holding one) as the "plan" stage.
template <class Planner>
auto run_plan_stage(Planner&& planner) {
  Stage stage("planning", "planned");
  auto plan = std::forward<Planner>(planner)();
  if (plan) stage.finish(schedule_counts(schedule_of(*plan)));
  return plan;
}

// Adds --lower, --verify, --json FILE, --summary-json FILE, --show, --show-tile and --show-phase, filling `output`.
// `json_help` replaces the help of --json for a command whose document holds more than the schedule.
void add_planned_output_options(CLI::App& app, PlannedOutput& output, std::string_view json_help = {});

// Adds --summary-json FILE to a command that writes its figures itself.
void add_summary_json_option(CLI::App& app, std::optional<std::string>& path);

// Returns EXIT_OK, or EXIT_FAILED when lowering fails, the verifier reports errors or the file cannot
// be written. The JSON is written even for a plan with findings: it is what one inspects them in.
// `names` go into the document and name tensors in --show and in findings; `extras` add to the document.
int lower_verify_and_write(const Schedule& schedule, const PlannedOutput& output, std::ostream& out,
                           std::ostream& err, const io::DocumentNames& names = {}, const DocumentExtras& extras = {});

}  // namespace ovu::tool
