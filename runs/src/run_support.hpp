#pragma once
// What the run drivers share: lowering a (possibly mutated) schedule and running it on a fresh
// card, and the pieces of a finished run.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ovu/runs/runs.hpp"

namespace ovu::runs::detail {

inline constexpr double F32_UNIT_ROUNDOFF = 0x1p-24;
inline constexpr double F16_UNIT_ROUNDOFF = 0x1p-11;
inline constexpr double F16_UNDERFLOW = 0x1p-25;  // half the smallest FP16 subnormal

inline sim::SimError host_error(std::string message) {
  return sim::SimError{sim::SimErrorKind::Host, std::move(message), {}, {}};
}

// Lowers the (possibly mutated) schedule and runs its programs on a fresh card, after `fill` has
// placed the inputs.
struct Ran {
  sim::Card card;
  sim::RunReport report;
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
  double seconds = 0;
};

template <typename Fill>
sim::Result<Ran> lower_and_run(Schedule schedule, const exchange::Topology& topology, const Mutations& mutations,
                               Fill fill) {
  if (mutations.schedule) mutations.schedule(schedule);
  auto exchanges = schedule.lower_exchanges(topology);
  if (!exchanges) {
    return std::unexpected(sim::SimError{sim::SimErrorKind::Program,
                                         "the plan does not lower: " + to_string(exchanges.error()), {}, {}});
  }
  auto programs = schedule.lower_tile_programs(*exchanges);
  if (!programs) {
    return std::unexpected(sim::SimError{sim::SimErrorKind::Program,
                                         "the plan does not lower: " + to_string(programs.error()), {}, {}});
  }
  if (mutations.programs) mutations.programs(*programs);
  OVU_ASSIGN_OR_RETURN(sim::Card card, sim::Card::create(schedule.tile_count));
  OVU_TRY(fill(card));
  const auto start = std::chrono::steady_clock::now();
  OVU_ASSIGN_OR_RETURN(sim::RunReport report, sim::run(card, schedule, *programs, topology));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Ran{std::move(card), std::move(report), std::move(*exchanges), std::move(*programs), seconds};
}

inline PlanRun finish(sim::Matrix got, sim::Matrix expected, Ran ran, double ratio) {
  PlanRun run;
  run.comparison = sim::compare_bits(got, expected);
  run.got = std::move(got);
  run.expected = std::move(expected);
  run.report = std::move(ran.report);
  run.simulation_seconds = ran.seconds;
  run.error_bound_ratio = ratio;
  run.exchanges = std::move(ran.exchanges);
  run.programs = std::move(ran.programs);
  return run;
}

}  // namespace ovu::runs::detail
