/*
 * Encodes and inspects exchange instruction words. classify sorts a word into a kind by comparing
 * it with the two fixed row words and then testing fixed-width opcode prefixes.
 * instruction_advance and set_instruction_advance both switch on that kind to read or rewrite the
 * field that holds the word's cycle count. Each of these fields stores the advance minus one.
 */
#include "ovu/exchange/instruction.hpp"

namespace ovu::exchange {
namespace {

// Word kinds in recognition order: the first matching mask wins.
enum class WordKind : std::uint8_t { Entry, Return, Delay, PicDelay, XpicDelay, SendOff, Send, Untimed };

// Any word that matches none of the tests, zero included, is Untimed. It therefore has advance 0,
// and set_instruction_advance rejects it.
WordKind classify(std::uint32_t word) {
  if (word == ROW_ENTRY) return WordKind::Entry;
  if (word == ROW_RETURN) return WordKind::Return;
  if ((word & 0xFFF80000U) == 0x40A00000U) return WordKind::Delay;
  if ((word & 0xFC000000U) == 0x60000000U) return WordKind::PicDelay;
  if ((word & 0xFC000000U) == 0x64000000U) return WordKind::XpicDelay;
  if ((word & 0xF8000000U) == 0x70000000U) return WordKind::SendOff;
  if ((word & 0xF8000000U) == 0x78000000U) return WordKind::Send;
  return WordKind::Untimed;
}

}  // namespace

// The cycle field is the low 19 bits. For example, delay(9) is 0x40A00009, which
// instruction_advance reads as 10.
std::uint32_t delay(std::uint32_t cycles) { return 0x40A00000U | (cycles & 0x7FFFFU); }

std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  // a fills bits 19..25, b bit 18, and c bits 0..17.
  return 0x60000000U | ((a << 19) & 0x3F80000U) | ((b << 18) & 0x40000U) | (c & 0x3FFFFU);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  // a fills bits 14..25, b bit 13, and c bits 0..12.
  return 0x64000000U | ((a << 14) & 0x3FFC000U) | ((b << 13) & 0x2000U) | (c & 0x1FFFU);
}

std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  // The 12-bit count is split: low six bits in 21..26, high six bits in 14..19.
  return 0x70000000U | ((count_minus_one << 21) & 0x7E00000U) | (((count_minus_one >> 6) << 14) & 0xFC000U) |
         ((base_word << 3) & 0x3FF8U) | (direction & 7U);
}

Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  // Checked before encoding because, unlike send_off, this encoder must not let an oversized field
  // spill into its neighbours.
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  // direction is not masked because the check above limits it to 0..7, and base_word occupies bits
  // 3..20.
  return 0x78000000U | ((count_minus_one << 21) & 0x7E00000U) | ((base_word << 3) & 0x1FFFF8U) | direction;
}

std::uint32_t instruction_advance(std::uint32_t instruction) {
  switch (classify(instruction)) {
    case WordKind::Delay: return (instruction & 0x7FFFFU) + 1;
    case WordKind::PicDelay: return ((instruction >> 19) & 0x7FU) + 1;
    case WordKind::XpicDelay: return ((instruction >> 14) & 0xFFFU) + 1;
    case WordKind::SendOff: {
      const std::uint32_t low = (instruction >> 21) & 0x3FU;
      const std::uint32_t high = (instruction >> 14) & 0x3FU;
      // This reassembles the split count. For a count_minus_one of 100, low is 36 and high is 1,
      // so the advance is 64 + 36 + 1 = 101.
      return ((high << 6) | low) + 1;
    }
    // Only the 6-bit count is read, so a send advances by 1..64 cycles.
    case WordKind::Send: return ((instruction >> 21) & 0x3FU) + 1;
    case WordKind::Entry:
    case WordKind::Return:
    case WordKind::Untimed: return 0;
  }
  // Reached only for an out-of-range enum value, so every path returns a value.
  return 0;
}

Status set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  // The fields store advance minus one, so an advance of 0 cannot be written and would wrap
  // immediate to 0xFFFFFFFF.
  if (advance == 0) return std::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t immediate = advance - 1;
  switch (classify(instruction)) {
    case WordKind::Delay:
      if (immediate > 0x7FFFFU) return std::unexpected(ExchangeError::schedule("delay advance overflow"));
      // Only the low 19 bits change, and the opcode bits stay intact.
      instruction = (instruction & ~0x7FFFFU) | immediate;
      return {};
    case WordKind::PicDelay:
      if (immediate > 0x7FU) return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
      instruction = (instruction & ~(0x7FU << 19)) | (immediate << 19);
      return {};
    case WordKind::XpicDelay:
      if (immediate > 0xFFFU) return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
      instruction = (instruction & ~(0xFFFU << 14)) | (immediate << 14);
      return {};
    // Send words are refused because their advance is their word count, which cannot be retimed
    // without changing what they send.
    default: return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
  }
}

}  // namespace ovu::exchange
