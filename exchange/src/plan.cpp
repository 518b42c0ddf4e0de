/*
 * Finishes rows for a concrete schedule. Each patch locates its target word by scanning the row
 * for the first word of a given kind. It validates every input before writing, so a failed call
 * leaves the row as it was. finalize_point_receiver instead returns a fresh row, copied from the
 * patchable form with its leading patch index dropped.
 */
#include "ovu/exchange/plan.hpp"

#include <algorithm>

#include "ovu/debug.hpp"
#include "ovu/exchange/instruction.hpp"
#include "ovu/debug.hpp"

namespace ovu::exchange {
namespace {

// These use the same masks as classify in instruction.cpp for Send and PicDelay words, and must
// stay in step with them.
bool is_send(std::uint32_t word) { return (word & 0xF8000000U) == 0x78000000U; }
bool is_pic_delay(std::uint32_t word) { return (word & 0xFC000000U) == 0x60000000U; }

// Largest word address the send word's 18-bit `base_word` field holds.
constexpr std::uint32_t MAX_SEND_BASE_WORD = 0x3FFFF;
// Receive buffers are addressed in words relative to the start of the receive window.
constexpr std::uint32_t MAX_WINDOW_WORD = (RECEIVE_WINDOW_LIMIT - RECEIVE_WINDOW_BASE) / 4 - 1;

}  // namespace

std::ostream& operator<<(std::ostream& os, const Plan& plan) {
  return debug::Record(os, "Plan")
      .field("sender", debug::HexWords{plan.sender})
      .field("receiver", debug::HexWords{plan.receiver})
      .finish();
}

std::ostream& operator<<(std::ostream& os, const MulticastPlan& plan) {
  debug::Record record(os, "MulticastPlan");
  record.field("sender", debug::HexWords{plan.sender});
  std::vector<debug::HexWords> receivers;
  receivers.reserve(plan.receivers.size());
  for (const Row& row : plan.receivers) receivers.push_back(debug::HexWords{row});
  return record.field("receivers", receivers).finish();
}

Status validate_count(std::uint32_t count) {
  if (count < 1 || count > MAX_TRANSFER_WORDS) return std::unexpected(ExchangeError::count(count));
  return {};
}

Status patch_sender_address(Row& row, std::uint32_t byte_address) {
  // A word address wider than `base_word` would spill into the count bits, so it is
  // rejected rather than written.
  if (byte_address % 4U != 0 || byte_address / 4U > MAX_SEND_BASE_WORD) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  // Only the first send word is patched; any later send word keeps its address.
  const auto send = std::find_if(row.begin(), row.end(), is_send);
  if (send == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *send = (*send & 0xFFE00007U) | ((byte_address / 4U) << 3);
  return {};
}

Status patch_receiver_address(Row& row, std::uint32_t byte_address) {
  if (byte_address < RECEIVE_WINDOW_BASE || byte_address % 4U != 0) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  // For example, 0x50010 gives window word 4, while 0x58000 gives 0x2000 and is rejected below.
  const std::uint32_t window_word = (byte_address - RECEIVE_WINDOW_BASE) / 4U;
  if (window_word > MAX_WINDOW_WORD) return std::unexpected(ExchangeError::address(byte_address));
  const auto pic = std::find_if(row.begin(), row.end(), is_pic_delay);
  if (pic == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *pic = (*pic & ~0x15FFFU) | 0x14000U | window_word;
  return {};
}

Status offset_plan(Row& row, std::uint32_t cycles) {
  // A zero offset is a no-op, even on a row that would fail the checks below.
  if (cycles == 0) return {};
  if (row[0] != ROW_ENTRY) return std::unexpected(ExchangeError::schedule("plan offset entry"));
  const auto found = std::find(row.begin(), row.end(), ROW_RETURN);
  if (found == row.end()) return std::unexpected(ExchangeError::schedule("plan offset return"));
  // end is the index of ROW_RETURN and becomes end + 1 after the shift.
  const auto end = static_cast<std::size_t>(found - row.begin());
  // The shifted row needs one free word after its return; one delay word holds 0x80000 cycles.
  if (end + 1 >= ROW_WORDS || cycles > 0x80000U) {
    return std::unexpected(ExchangeError::schedule("plan offset range"));
  }
  // This shifts words 1..end up by one, so ROW_RETURN moves to index end + 1. For example, a
  // return at index 4 moves to 5, and word 1 is freed.
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(end) + 2);
  // delay(cycles - 1) advances exactly cycles; with the 0x80000 cap, the largest value written is
  // 0x7FFFF.
  row[1] = delay(cycles - 1U);
  return {};
}

Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  // A patch index below 8 stays within the eight program words copied below, and a source id below
  // 8192 fits the 13-bit field it replaces.
  if (patch_index >= 8U || source_physical >= 8192U) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  Row executable{};
  // This drops word 0, moves words 1..8 to 0..7, and leaves word 8 zero. A patch index of 1
  // therefore patches what was row[2].
  std::copy(row.begin() + 1, row.end(), executable.begin());
  executable[patch_index] = (executable[patch_index] & ~0x1FFFU) | source_physical;
  return executable;
}

}  // namespace ovu::exchange
