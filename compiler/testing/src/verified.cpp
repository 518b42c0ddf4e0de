/*
 * Verifies a schedule together with its lowering for the card topology, built once on first use.
 * The result is the verifier's error text, or, when either lowering step fails, the schedule-only
 * findings followed by the lowering error.
 */
#include "ovu/testing/verified.hpp"

#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::testing {

std::string verification_failures(const Schedule& schedule) {
  static const exchange::Topology card = exchange::Topology::k770();
  const auto exchanges = schedule.lower_exchanges(card);
  if (!exchanges) return verify(schedule).error_text() + "lowering exchanges failed: " + to_string(exchanges.error()) + "\n";
  const auto programs = schedule.lower_tile_programs(*exchanges);
  if (!programs) {
    return verify(schedule).error_text() + "lowering tile programs failed: " + to_string(programs.error()) + "\n";
  }
  return verify_plan(schedule, card, *exchanges, *programs, AllocationIndex(schedule.allocations)).error_text();
}

}  // namespace ovu::testing
