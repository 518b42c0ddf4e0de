/*
 * Tests the builder that joins scheduled exchange rows of one tile into a single program.
 * Appending drops the boundary between rows (the earlier row's return word and the later row's
 * entry word) and shortens the later row's leading delay, so every event keeps its absolute cycle;
 * event_cycles tracks where the last event ends. finish pads with delay words up to a horizon,
 * closes the program and leaves the builder empty. A rejected append or finish must leave the
 * builder equal to its copy from before, and plan_event_cycles, which sums each word's cycle
 * advance, is the measure for every timing check.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <random>
#include <string_view>
#include <vector>

#include "ovu/exchange/instruction.hpp"
#include "ovu/exchange/plan.hpp"
#include "ovu/exchange/program_builder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/random.hpp"

namespace ovu::exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// Each constant is one whole row, with zeros filling the words past its return; the trailing
// comment gives the cycle at which its last event ends, as plan_event_cycles reports for the
// sender below.
constexpr Row SENDER_PROGRAM_0_TO_1 = {0x41800003, 0x40A0008B, 0x79E00001, 0x43A00000, 0, 0, 0, 0, 0};  // 156 cycles
constexpr Row RECEIVER_PROGRAM_0_TO_1 = {0x41800003, 0x641C0000, 0x6403C640, 0x61180000, 0x40A00014,
                                         0x43A00000, 0,          0,          0};  // 186 cycles

// A sender row whose send starts after a leading delay of `lead` cycles.
Row sender_after(std::uint32_t lead) {
  // delay(n) covers n + 1 cycles, so delay(lead - 1) makes the send start at cycle lead, and lead
  // must be at least 1. The send ends 16 cycles later: lead 200 gives an end of 216.
  return {ROW_ENTRY, delay(lead - 1), *encode_send(15, 1, 0), ROW_RETURN, 0, 0, 0, 0, 0};
}

TEST(PlanProgramBuilder, empty_program_is_padded_to_the_horizon) {
  // With no rows, finish(0) yields only the entry and return words, while finish(5) puts one delay
  // word between them to fill the five cycles.
  EXPECT_EQ(PlanProgramBuilder{}.finish(0), (Words{ROW_ENTRY, ROW_RETURN}));
  EXPECT_EQ(PlanProgramBuilder{}.finish(5), (Words{0x41800003, 0x40A00004, 0x43A00000}));
}

TEST(PlanProgramBuilder, first_row_is_appended_unchanged) {
  PlanProgramBuilder builder;
  // A first row needs no lead adjustment: finishing at exactly its end cycle gives it back word
  // for word, without its trailing zeros.
  ASSERT_TRUE(builder.append_scheduled_row(SENDER_PROGRAM_0_TO_1));
  EXPECT_EQ(builder.event_cycles, 156U);
  EXPECT_EQ(builder.finish(156), (Words{0x41800003, 0x40A0008B, 0x79E00001, 0x43A00000}));
}

TEST(PlanProgramBuilder, later_row_keeps_its_absolute_timing) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(RECEIVER_PROGRAM_0_TO_1));
  ASSERT_EQ(builder.event_cycles, 186U);
  ASSERT_TRUE(builder.append_scheduled_row(sender_after(200)));
  EXPECT_EQ(builder.event_cycles, 216U);
  // 186 cycles have passed when the sender starts, so its 200-cycle lead delay(199) becomes
  // delay(13), which covers 14 cycles: 186 + 14 = 200. The receiver's return and the sender's
  // entry are gone, and no return is added until finish.
  const Words expected = {ROW_ENTRY,  0x641C0000, 0x6403C640, 0x61180000, 0x40A00014,
                          delay(13), *encode_send(15, 1, 0)};
  EXPECT_EQ(builder.words, expected);
  // The send word starts at absolute cycle 200, as it would alone.
  EXPECT_EQ(plan_event_cycles(std::span(builder.words).first(6)), 200U);
}

TEST(PlanProgramBuilder, failed_appends_leave_the_builder_unchanged) {
  const Row send_first = {ROW_ENTRY, *encode_send(3, 1, 0), ROW_RETURN, 0, 0, 0, 0, 0, 0};
  const Row untimed = {ROW_ENTRY, 0, 0, ROW_RETURN, 0, 0, 0, 0, 0};
  const Row no_entry = {delay(300), ROW_RETURN, 0, 0, 0, 0, 0, 0, 0};
  const Row no_return = {ROW_ENTRY, delay(300), 0, 0, 0, 0, 0, 0, 0};
  const Row short_first = {ROW_ENTRY, delay(1), ROW_RETURN, 0, 0, 0, 0, 0, 0};  // 2 cycles
  // Each case appends first and then a row that must fail with the given error. A lead ending at
  // cycle 186, exactly where the receiver's last event ends, is rejected just like one ending at
  // 100. The send-first row draws a different error depending on what precedes it: after the
  // 2-cycle row it is the missing leading delay, and after the 186-cycle receiver it is the
  // overlap.
  const struct {
    const char* name;
    Row first;
    Row row;
    std::string_view error;
  } cases[] = {
      {"lead ends with the tile's last event", RECEIVER_PROGRAM_0_TO_1, sender_after(186), "overlapping tile exchange roles"},
      {"lead ends before it", RECEIVER_PROGRAM_0_TO_1, sender_after(100), "overlapping tile exchange roles"},
      {"send first", short_first, send_first, "first scheduled event is not a delay"},
      {"send first but too early", RECEIVER_PROGRAM_0_TO_1, send_first, "overlapping tile exchange roles"},
      {"untimed", RECEIVER_PROGRAM_0_TO_1, untimed, "exchange row has no timed event"},
      {"no entry", RECEIVER_PROGRAM_0_TO_1, no_entry, "exchange row entry"},
      {"no return", RECEIVER_PROGRAM_0_TO_1, no_return, "exchange row return"},
  };
  for (const auto& c : cases) {
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(c.first));
    // The builder is copied and compared with ==, so a failed append must leave both words and
    // event_cycles exactly as they were.
    const PlanProgramBuilder before = builder;
    EXPECT_EQ(builder.append_scheduled_row(c.row), std::unexpected(schedule_error(c.error))) << c.name;
    EXPECT_EQ(builder, before) << c.name;
  }
  PlanProgramBuilder empty;
  // An empty span is reported as a missing entry word, and the empty builder stays equal to a
  // default one.
  EXPECT_EQ(empty.append_scheduled_row(std::span<const std::uint32_t>{}),
            std::unexpected(schedule_error("exchange row entry")));
  EXPECT_EQ(empty, PlanProgramBuilder{});
}

TEST(PlanProgramBuilder, horizon_before_the_last_event_is_rejected) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(SENDER_PROGRAM_0_TO_1));
  const PlanProgramBuilder before = builder;
  // Horizon 155 is one cycle short of the row's end at 156, so finish refuses it and keeps the row
  // in place.
  EXPECT_EQ(builder.finish(155), std::unexpected(schedule_error("plan horizon precedes tile events")));
  EXPECT_EQ(builder, before);
}

// A finished builder holds an empty program again: reusing it never yields a program
// without its entry word.
TEST(PlanProgramBuilder, finish_leaves_an_empty_program_behind) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(SENDER_PROGRAM_0_TO_1));
  // Finishing at 160 pads four cycles past the row's end. Afterwards the builder equals a default
  // one, so the same row appended again finishes as a first row.
  ASSERT_TRUE(builder.finish(160));
  EXPECT_EQ(builder, PlanProgramBuilder{});
  ASSERT_TRUE(builder.append_scheduled_row(SENDER_PROGRAM_0_TO_1));
  EXPECT_EQ(builder.finish(156), (Words{0x41800003, 0x40A0008B, 0x79E00001, 0x43A00000}));
}

// One delay word waits at most 0x80000 cycles; longer paddings take several words.
TEST(PlanProgramBuilder, long_padding_spans_several_delay_words) {
  const struct {
    std::uint32_t horizon;
    Words expected;
  } cases[] = {
      {0x80000, {ROW_ENTRY, delay(0x7FFFF), ROW_RETURN}},
      {0x80001, {ROW_ENTRY, delay(0x7FFFF), delay(0), ROW_RETURN}},
      {0x100000, {ROW_ENTRY, delay(0x7FFFF), delay(0x7FFFF), ROW_RETURN}},
  };
  // Because delay(n) covers n + 1 cycles, one word reaches at most 0x80000 cycles, and one cycle
  // more needs a second word, delay(0).
  for (const auto& c : cases) EXPECT_EQ(PlanProgramBuilder{}.finish(c.horizon), c.expected) << c.horizon;
  // Horizon 0xFFFFFFFF takes 8191 full words (0xFFF80000 cycles) plus delay(0x7FFFE) for the
  // remaining 0x7FFFF cycles. That is 8192 delay words plus entry and return, 8194 in all.
  const Words longest = *PlanProgramBuilder{}.finish(0xFFFFFFFF);
  EXPECT_EQ(longest.size(), 8194U);
  EXPECT_EQ(plan_event_cycles(longest), 0xFFFFFFFFU);
}

TEST(PlanEventCycles, sums_advances_and_reports_overflow) {
  EXPECT_EQ(plan_event_cycles(Words{}), 0U);
  EXPECT_EQ(plan_event_cycles(SENDER_PROGRAM_0_TO_1), 156U);
  // 8192 words of 0x80000 cycles total 2^32, which no longer fits the 32-bit result. Trimming the
  // last word by one cycle reaches exactly 0xFFFFFFFF.
  Words beyond(8192, delay(0x7FFFF));  // exactly 2^32 cycles
  EXPECT_EQ(plan_event_cycles(beyond), std::unexpected(schedule_error("plan event horizon overflow")));
  beyond.pop_back();
  beyond.push_back(delay(0x7FFFE));
  EXPECT_EQ(plan_event_cycles(beyond), 0xFFFFFFFFU);
}

// Random sequences of sends and receives of one tile, each row delayed to start after the
// previous one ends: every row keeps its own end cycle, and every finished program lasts
// exactly its horizon.
TEST(PlanProgramBuilder, random_tile_programs_keep_row_timing_and_last_the_horizon) {
  const Topology topology = Topology::k770();
  std::mt19937_64 rng(0x5eed);
  for (int trial = 0; trial < 200; ++trial) {
    const auto tile = static_cast<std::uint16_t>(uniform(rng, 0, 1471));
    PlanProgramBuilder builder;
    const auto rows = uniform(rng, 0, 6);
    for (std::uint64_t i = 0; i < rows; ++i) {
      // Drawing from 0 to 1470 and stepping past tile gives a uniformly chosen partner that is
      // never tile itself.
      auto other = static_cast<std::uint16_t>(uniform(rng, 0, 1470));
      if (other >= tile) ++other;
      const auto count = static_cast<std::uint32_t>(uniform(rng, 1, 4148));
      Row row{};
      // Half the rows send from tile and half receive at it; a receiver row is finalized with the
      // sender's physical tile before it is offset.
      if (uniform(rng, 0, 1) == 0) {
        row = topology.point_to_point(tile, other, count)->sender;
      } else {
        const Plan plan = *topology.point_to_point(other, tile, count);
        row = *finalize_point_receiver(plan.receiver, *topology.physical(other));
      }
      // The first row starts at cycle 0 and each later one 1 to 300 cycles after the previous end.
      // The lead therefore always ends strictly after the builder's last event, and the append
      // must succeed.
      const std::uint32_t start =
          builder.event_cycles == 0 ? 0 : builder.event_cycles + static_cast<std::uint32_t>(uniform(rng, 1, 300));
      ASSERT_TRUE(offset_plan(row, start));
      ASSERT_TRUE(builder.append_scheduled_row(row)) << builder;
      // The offset row on its own must end at the same absolute cycle as the whole merged program,
      // which is what merging has to preserve.
      ASSERT_EQ(builder.event_cycles, *plan_event_cycles(row)) << builder;
      ASSERT_EQ(plan_event_cycles(builder.words), builder.event_cycles);
    }
    // About one trial in four finishes with no padding; the rest pad by up to 0x200000 cycles,
    // beyond one delay word's reach.
    const std::uint32_t padding = uniform(rng, 0, 3) == 0 ? 0 : static_cast<std::uint32_t>(uniform(rng, 1, 0x200000));
    const std::uint32_t horizon = builder.event_cycles + padding;
    const Words program = *builder.finish(horizon);
    EXPECT_EQ(plan_event_cycles(program), horizon);
    EXPECT_EQ(program.front(), ROW_ENTRY);
    // Exactly one return word, at the very end: merging leaves no inner row returns behind.
    EXPECT_EQ(std::count(program.begin(), program.end(), ROW_RETURN), 1);
    EXPECT_EQ(program.back(), ROW_RETURN);
  }
}

}  // namespace
}  // namespace ovu::exchange
