#pragma once
// Reference schedule builders for tests and self-check scenarios.
#include <vector>

#include "ovu/schedule.hpp"

namespace ovu::testing {

// A schedule of exactly one exchange phase holding `transfers` in order, on 16 tiles:
// a home region at 0x62000 on each source tile and a phase-0 staging region at 0x52000
// on each destination tile, per tensor, sized by the first transfer that needs it.
[[nodiscard]] Schedule exchange_schedule(const std::vector<Transfer>& transfers);

}  // namespace ovu::testing
