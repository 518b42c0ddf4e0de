#pragma once
// Rows and plans: the sender and receiver programs that move one block of words, and
// the operations that finish them for a concrete schedule (addresses, offsets).
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/exchange/error.hpp"
#include "ovu/exchange/limits.hpp"

namespace ovu::exchange {

inline constexpr std::size_t ROW_WORDS = 9;
// A row: ROW_ENTRY, timed or untimed words, ROW_RETURN, zero words up to nine.
using Row = std::array<std::uint32_t, ROW_WORDS>;

// The result of `Topology::point_to_point`.
struct Plan {
  Row sender{};
  // Patchable form: word 0 is the patch index (always 1), words 1..8 the program.
  // `finalize_point_receiver` turns it into an executable row.
  Row receiver{};
  bool operator==(const Plan&) const = default;
};

// The result of `Topology::multicast`.
struct MulticastPlan {
  Row sender{};
  // One executable row per receiver, in the order the receivers were given.
  std::vector<Row> receivers;
  bool operator==(const MulticastPlan&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Plan& plan);
std::ostream& operator<<(std::ostream& os, const MulticastPlan& plan);

// Succeeds when 1 <= count <= MAX_TRANSFER_WORDS, otherwise fails with Count(count).
[[nodiscard]] Status validate_count(std::uint32_t count);

// Writes the sender's source address into the first send word.
[[nodiscard]] Status patch_sender_address(Row& row, std::uint32_t byte_address);
// Writes the receive-buffer address (inside 0x50000..0x57FFF) into the first PIC delay word.
[[nodiscard]] Status patch_receiver_address(Row& row, std::uint32_t byte_address);
// Delays a finished row by `cycles` cycles with a delay word after ROW_ENTRY.
[[nodiscard]] Status offset_plan(Row& row, std::uint32_t cycles);
// Turns the patchable receiver row of a `Plan` into an executable row.
[[nodiscard]] Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical);

}  // namespace ovu::exchange
