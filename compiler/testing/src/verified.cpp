#include "ovu/testing/verified.hpp"

#include "ovu/exchange/topology.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::testing {

std::string verification_failures(const Schedule& schedule) {
  std::string failures = verify(schedule).error_text();
  static const exchange::Topology card = exchange::Topology::k770();
  const auto exchanges = schedule.lower_exchanges(card);
  if (!exchanges) return failures + "lowering exchanges failed: " + to_string(exchanges.error()) + "\n";
  const auto programs = schedule.lower_tile_programs(*exchanges);
  if (!programs) return failures + "lowering tile programs failed: " + to_string(programs.error()) + "\n";
  return failures + verify_lowered(schedule, card, *exchanges, *programs).error_text();
}

}  // namespace ovu::testing
