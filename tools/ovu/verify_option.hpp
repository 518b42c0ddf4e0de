#pragma once
// `--verify` for the commands that plan: one call checks the plan with the schedule verifier (and
// its lowered programs with the program verifier) and prints what it finds.
#include <ostream>
#include <set>
#include <string>

#include <CLI/CLI.hpp>

#include "ovu/io/schedule_json.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "ovu/schedule.hpp"
#include "ovu/verify/verify.hpp"
#include "summary_json.hpp"

namespace ovu::tool {

// Adds the `--verify` flag to a planning command.
void add_verify_flag(CLI::App& app, bool& verify);

struct VerifyPrinting {
  bool show_info = false;        // also print information findings (aliases), not just their count
  std::set<std::string> checks{};  // when not empty, only findings of these checks are printed and counted
  io::DocumentNames names{};     // names of the tensors findings concern, printed under them
  // The schedule's allocation index when the caller has one (the one lowering used): a whole-card
  // index is tens of megabytes, built once for both. Built here when null.
  const AllocationIndex* index = nullptr;
};

// Verifies `schedule`, and `lowered` when given (lowered on the 1472-tile card), prints one line
// per error finding and a closing count to `out`, and returns EXIT_OK when sound, EXIT_FAILED
// otherwise.
// `counts`, when given, receives the numbers of error and information findings counted.
int print_verification(const Schedule& schedule, const io::LoweredPrograms* lowered, std::ostream& out,
                       const VerifyPrinting& printing = {}, VerifyCounts* counts = nullptr);

}  // namespace ovu::tool
