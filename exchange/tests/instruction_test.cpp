/*
 * Pins the instruction-word encoders, instruction_advance and set_instruction_advance against
 * exact words. Each table row checks both the encoded word and the cycles it advances, so a change
 * to a field layout or to the advance rule shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <string_view>

#include "ovu/exchange/instruction.hpp"

namespace ovu::exchange {
namespace {

// Advances are the encoded field plus one: delay 139 lasts 140, and send field 15 moves 16 words.
// The masked rows give the largest advance of each kind: 0x80000, 128, 4096 and 4096.
TEST(InstructionWords, encoders_produce_exact_words_and_advances) {
  const struct {
    const char* name;
    std::uint32_t word;
    std::uint32_t expected;
    std::uint32_t advance;
  } cases[] = {
      {"delay(0)", delay(0), 0x40A00000, 1},
      {"delay(139)", delay(139), 0x40A0008B, 140},
      {"delay(0x7FFFF)", delay(0x7FFFF), 0x40A7FFFF, 0x80000},
      {"send(15, 1, 0)", *encode_send(15, 1, 0), 0x79E00001, 16},
      {"send(63, 7, 0x3FFFF)", *encode_send(63, 7, 0x3FFFF), 0x7FFFFFFF, 64},
      {"send_off(0, 3, 0)", send_off(0, 3, 0), 0x70000003, 1},
      {"send_off(4083, 1, 0)", send_off(4083, 1, 0), 0x766FC001, 4084},
      {"send_off(0, 1, 0)", send_off(0, 1, 0), 0x70000001, 1},
      {"pic(35, 0, 0)", delay_pic(35, 0, 0), 0x61180000, 36},
      {"xpic(112, 0, 0)", delay_xpic(112, 0, 0), 0x641C0000, 113},
      {"xpic(15, 0, 1600)", delay_xpic(15, 0, 1600), 0x6403C640, 16},
      // Oversized fields are masked, never spilling into the kind bits.
      {"delay masked", delay(0xFFFFFFFF), 0x40A7FFFF, 0x80000},
      {"pic masked", delay_pic(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0x63FFFFFF, 128},
      {"xpic masked", delay_xpic(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0x67FFFFFF, 4096},
      {"send_off masked", send_off(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0x77EFFFFF, 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.word, c.expected) << c.name;
    EXPECT_EQ(instruction_advance(c.word), c.advance) << c.name;
  }
}

// Each case goes one step past one operand's range: count field 64, direction 8, base word
// 0x40000. Unlike the other encoders, encode_send reports these instead of masking them.
TEST(InstructionWords, encode_send_rejects_operands_that_do_not_fit) {
  const struct {
    std::uint32_t count_minus_one, direction, base_word;
  } cases[] = {{64, 1, 0}, {0, 8, 0}, {0, 1, 0x40000}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode_send(c.count_minus_one, c.direction, c.base_word),
              std::unexpected(schedule_error("send instruction operand")))
        << c.count_minus_one << ' ' << c.direction << ' ' << c.base_word;
  }
}

// plan_event_cycles sums these advances, so entry, return and unrecognised words must add no
// cycles to a row.
TEST(InstructionWords, untimed_words_have_no_advance) {
  // 0x40A80000 and 0x68000000 sit just outside the delay and PIC/XPIC masks.
  for (const std::uint32_t word : {ROW_ENTRY, ROW_RETURN, 0U, 0x12345678U, 0xFFFFFFFFU, 0x40A80000U, 0x68000000U}) {
    EXPECT_EQ(instruction_advance(word), 0U) << std::hex << word;
  }
}

// The advance passed is the new cycle count and is stored as advance - 1. All other bits stay, and
// each kind's upper limit is accepted.
TEST(InstructionWords, set_advance_rewrites_only_the_advance_field) {
  const struct {
    const char* name;
    std::uint32_t word;
    std::uint32_t advance;
    std::uint32_t expected;
  } cases[] = {
      {"delay", delay(139), 14, delay(13)},
      {"delay at limit", delay(0), 0x80000, delay(0x7FFFF)},
      {"PIC keeps its address bits", delay_pic(10, 1, 0x14ABC), 128, delay_pic(127, 1, 0x14ABC)},
      {"XPIC keeps its source id", delay_xpic(112, 1, 1600), 4096, delay_xpic(4095, 1, 1600)},
  };
  for (const auto& c : cases) {
    std::uint32_t word = c.word;
    ASSERT_TRUE(set_instruction_advance(word, c.advance)) << c.name;
    EXPECT_EQ(word, c.expected) << c.name;
    EXPECT_EQ(instruction_advance(word), c.advance) << c.name;
  }
}

// A zero advance is reported before the word's kind is checked: a send word fails as a zero
// advance with 0 but as not a delay with 5. One past each limit fails, and the word is unchanged
// in every case.
TEST(InstructionWords, set_advance_failures_leave_the_word_unchanged) {
  const std::uint32_t send = *encode_send(4, 1, 0);
  const struct {
    std::uint32_t word;
    std::uint32_t advance;
    std::string_view error;
  } cases[] = {
      {send, 0, "zero event advance"},
      {delay(3), 0, "zero event advance"},
      {delay(3), 0x80001, "delay advance overflow"},
      {delay_pic(0, 0, 0), 129, "PIC delay advance overflow"},
      {delay_xpic(0, 0, 1600), 4097, "XPIC delay advance overflow"},
      {send, 5, "first scheduled event is not a delay"},
      {send_off(4, 1, 0), 5, "first scheduled event is not a delay"},
      {ROW_ENTRY, 5, "first scheduled event is not a delay"},
  };
  for (const auto& c : cases) {
    std::uint32_t word = c.word;
    EXPECT_EQ(set_instruction_advance(word, c.advance), std::unexpected(schedule_error(c.error))) << c.error;
    EXPECT_EQ(word, c.word) << c.error;
  }
}

}  // namespace
}  // namespace ovu::exchange
