#pragma once
// The verifier as a test assertion: EXPECT_EQ(ovu::testing::verification_failures(schedule), "").
#include <string>

#include "ovu/schedule.hpp"

namespace ovu::testing {

// Verifies `schedule`, lowers it on the 1472-tile card (exchanges and tile programs) and
// verifies the lowered programs. Returns "" when everything is sound; otherwise every error
// finding, one per line, or the lowering error when the schedule does not lower.
[[nodiscard]] std::string verification_failures(const Schedule& schedule);

}  // namespace ovu::testing
