#include "ovu/exchange/program_builder.hpp"

#include <algorithm>

#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/result.hpp"
#include "ovu/debug.hpp"

namespace ovu::exchange {

Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (const std::uint32_t word : words) {
    const std::optional<std::uint32_t> next = checked_add(total, instruction_advance(word));
    if (!next) return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    total = *next;
  }
  return total;
}

Status PlanProgramBuilder::append_scheduled_row(std::span<const std::uint32_t> row) {
  if (row.empty() || row.front() != ROW_ENTRY) return std::unexpected(ExchangeError::schedule("exchange row entry"));
  const auto end = std::find(row.begin(), row.end(), ROW_RETURN);
  if (end == row.end()) return std::unexpected(ExchangeError::schedule("exchange row return"));
  std::vector<std::uint32_t> body(row.begin() + 1, end);

  if (event_cycles != 0) {
    // Shorten the row's leading wait by the cycles the tile has already used, so every
    // later word of the row keeps its absolute cycle.
    const auto first_timed =
        std::find_if(body.begin(), body.end(), [](std::uint32_t word) { return instruction_advance(word) != 0; });
    if (first_timed == body.end()) {
      return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    }
    const std::uint32_t first_advance = instruction_advance(*first_timed);
    if (first_advance <= event_cycles) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    OVU_TRY(set_instruction_advance(*first_timed, first_advance - event_cycles));
  }

  // The running total stands for the cycles of `words`, so adding the body's cycles
  // keeps appends linear in the row rather than in the program.
  OVU_ASSIGN_OR_RETURN(const std::uint32_t body_cycles, plan_event_cycles(body));
  const std::optional<std::uint32_t> total = checked_add(event_cycles, body_cycles);
  if (!total) return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  words.insert(words.end(), body.begin(), body.end());
  event_cycles = *total;
  return {};
}

Result<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) {
  if (horizon < event_cycles) return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  // One delay word waits at most 0x80000 cycles; longer paddings take several, so the
  // program still lasts exactly `horizon` cycles.
  constexpr std::uint32_t MAX_DELAY_CYCLES = 0x80000;
  std::vector<std::uint32_t> program = std::move(words);
  std::uint32_t padding = horizon - event_cycles;
  program.reserve(program.size() + padding / MAX_DELAY_CYCLES + 2);
  while (padding > 0) {
    const std::uint32_t chunk = std::min(padding, MAX_DELAY_CYCLES);
    program.push_back(delay(chunk - 1U));
    padding -= chunk;
  }
  program.push_back(ROW_RETURN);
  // Back to an empty program, so a reused builder still starts with ROW_ENTRY.
  *this = PlanProgramBuilder{};
  return program;
}

std::ostream& operator<<(std::ostream& os, const PlanProgramBuilder& builder) {
  return debug::Record(os, "PlanProgramBuilder")
      .field("words", debug::HexWords{builder.words})
      .field("event_cycles", builder.event_cycles)
      .finish();
}

}  // namespace ovu::exchange
