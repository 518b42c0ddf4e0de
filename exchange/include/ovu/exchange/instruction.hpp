#pragma once
// The 32-bit exchange instruction words: encoders, and the number of cycles each word
// occupies on its tile's timeline (its "advance").
#include <cstdint>

#include "ovu/exchange/error.hpp"

namespace ovu::exchange {

// First and last word of every exchange row and of every composed tile program.
inline constexpr std::uint32_t ROW_ENTRY = 0x41800003;
inline constexpr std::uint32_t ROW_RETURN = 0x43A00000;

// The four unchecked encoders mask every field to its width; callers keep values in range.

// Waits `cycles` + 1 cycles.
[[nodiscard]] std::uint32_t delay(std::uint32_t cycles);
// Receive-buffer delay: `a` 7 bits (advance a + 1), `b` 1 bit, `c` 18 bits.
[[nodiscard]] std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
// Source-select delay: `a` 12 bits (advance a + 1), `b` 1 bit, `c` 13 bits.
[[nodiscard]] std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
// Continues a send with `count_minus_one` + 1 further words (12-bit count, 11-bit base).
[[nodiscard]] std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word);
// Sends `count_minus_one` + 1 words from word address `base_word`; fails with
// Schedule("send instruction operand") when a field does not fit (count_minus_one > 63,
// direction > 7, base_word > 0x3FFFF).
[[nodiscard]] Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                std::uint32_t base_word);

// Cycles the word occupies; 0 for untimed words (entry, return, zero and unknown words).
[[nodiscard]] std::uint32_t instruction_advance(std::uint32_t instruction);
// Rewrites the advance of a delay-kind word in place; leaves it unchanged on failure.
[[nodiscard]] Status set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance);

}  // namespace ovu::exchange
