#pragma once
// Joins the finished rows of one tile in one exchange epoch into a single program that
// keeps every row's absolute timing and lasts exactly the epoch's horizon.
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "ovu/exchange/error.hpp"
#include "ovu/exchange/instruction.hpp"

namespace ovu::exchange {

// Total advance of `words`; Schedule("plan event horizon overflow") beyond 32 bits.
[[nodiscard]] Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

struct PlanProgramBuilder {
  // The program so far: begins with ROW_ENTRY, holds no ROW_RETURN until `finish`.
  std::vector<std::uint32_t> words{ROW_ENTRY};
  // Total advance of `words`: the cycle at which the program so far ends.
  std::uint32_t event_cycles = 0;

  // Appends the body of a finished row, shortening its leading wait so that its events
  // keep their absolute cycles. Rows come in ascending order of start time. Leaves the
  // builder unchanged on failure.
  [[nodiscard]] Status append_scheduled_row(std::span<const std::uint32_t> row);
  // Pads the program to `horizon` cycles and closes it with ROW_RETURN. On success the
  // program is moved out and the builder is left empty (as default-built); on failure it
  // is unchanged.
  [[nodiscard]] Result<std::vector<std::uint32_t>> finish(std::uint32_t horizon);

  bool operator==(const PlanProgramBuilder&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PlanProgramBuilder& builder);

}  // namespace ovu::exchange
