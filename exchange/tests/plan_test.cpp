/*
 * Exercises exchange planning on the 1472-tile k770 topology and on small hand-built tables. It
 * checks exact sender and receiver rows and their cycle lengths, the order in which bad requests
 * are rejected, the debug log events, and the helpers that finalise, patch and offset rows.
 * Lengths are measured with plan_event_cycles. Many checks restate two rules: a receiver lasts its
 * head wait plus 57 + phase + count cycles, and a row with a trailing delay lasts 6 cycles.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <sstream>
#include <string_view>
#include <vector>

#include "ovu/exchange/instruction.hpp"
#include "ovu/exchange/plan.hpp"
#include "ovu/exchange/program_builder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/log.hpp"

namespace ovu::exchange {
namespace {

// Dereferences without a check; test rows are far too short for the sum to overflow.
std::uint32_t row_cycles(const Row& row) { return *plan_event_cycles(row); }

// A function-local static, so the table is built once and shared by every test.
const Topology& card() {
  static const Topology topology = Topology::k770();
  return topology;
}

// The 16-word transfer from logical 0 to logical 1 (physical 0 to 2, mux time -28).
constexpr Row SENDER_0_TO_1 = {0x41800003, 0x40A0008B, 0x79E00001, 0x43A00000, 0, 0, 0, 0, 0};
// Word 0 holds the patch index 1 ahead of ROW_ENTRY. EXECUTABLE_0_TO_1 is the same row finalised
// with source 0, shifted down one word.
constexpr Row RECEIVER_0_TO_1 = {0x00000001, 0x41800003, 0x641C0000, 0x6403C640, 0x61180000,
                                 0x40A00014, 0x43A00000, 0,          0};
constexpr Row EXECUTABLE_0_TO_1 = {0x41800003, 0x641C0000, 0x6403C640, 0x61180000, 0x40A00014,
                                   0x43A00000, 0,          0,          0};

// 156 is a 140-cycle lead plus 16 send cycles; 186 is the 113-cycle head plus 57, phase 0 and 16.
TEST(PointToPoint, sixteen_words_between_neighbours_give_the_reference_rows) {
  const auto plan = card().point_to_point(0, 1, 16);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, (Plan{SENDER_0_TO_1, RECEIVER_0_TO_1}));
  EXPECT_EQ(row_cycles(plan->sender), 156U);

  const auto executable = finalize_point_receiver(plan->receiver, 0);
  ASSERT_TRUE(executable);
  EXPECT_EQ(*executable, EXECUTABLE_0_TO_1);
  EXPECT_EQ(row_cycles(*executable), 186U);
}

// Only the receiver's PIC word at index 3 and the sender's send word at index 2 change; every
// other word keeps its reference value.
TEST(PointToPoint, patched_reference_group_matches_the_lowered_single_transfer) {
  Plan plan = *card().point_to_point(0, 1, 16);
  Row receiver = *finalize_point_receiver(plan.receiver, 0);
  ASSERT_TRUE(patch_receiver_address(receiver, 0x52000));
  ASSERT_TRUE(patch_sender_address(plan.sender, 0x62000));
  Row expected_receiver = EXECUTABLE_0_TO_1;
  expected_receiver[3] = 0x61194800;
  Row expected_sender = SENDER_0_TO_1;
  expected_sender[2] = 0x79EC4001;
  EXPECT_EQ(receiver, expected_receiver);
  EXPECT_EQ(plan.sender, expected_sender);
}

// 65 words split into a full send (field 63) and a send-off of one word (field 0); the maximum
// splits as 64 + 4084.
TEST(PointToPoint, long_transfers_continue_with_a_send_off_word) {
  const Plan plan65 = *card().point_to_point(0, 1, 65);
  EXPECT_EQ(plan65.sender[2], *encode_send(63, 1, 0));
  EXPECT_EQ(plan65.sender[3], 0x70000001U);
  EXPECT_EQ(plan65.sender[4], ROW_RETURN);

  const Plan plan_max = *card().point_to_point(0, 1, MAX_TRANSFER_WORDS);
  EXPECT_EQ(plan_max.sender[3], 0x766FC001U);
  EXPECT_EQ(instruction_advance(plan_max.sender[3]), 4084U);
  // The bulk receive word uses the whole 12-bit field: 4148 - 53 = 4095.
  EXPECT_EQ(plan_max.receiver[4], delay_xpic(4095, 0, 1600));
}

// Shape and length by count band, for a receiver in row 0 and one in row 1 (phase 2).
TEST(PointToPoint, receiver_program_lasts_170_plus_phase_plus_count_cycles) {
  // Logical 1 is physical 2 in row 0, and logical 2 is physical 64 in row 1. Both routes from
  // physical 0 have positive displacement, so direction 1 matches the expected send words.
  for (const std::uint16_t receiver : {std::uint16_t{1}, std::uint16_t{2}}) {
    const std::uint32_t phase = receiver == 2 ? 2 : 0;
    for (const std::uint32_t count : {1U, 2U, 16U, 51U, 52U, 53U, 64U, 65U, 1000U, 4148U}) {
      const auto plan = card().point_to_point(0, receiver, count);
      ASSERT_TRUE(plan) << count;
      const Row executable = *finalize_point_receiver(plan->receiver, 0);
      EXPECT_EQ(executable[1], delay_xpic(112, 0, 0)) << count;
      EXPECT_EQ(row_cycles(executable), 170 + phase + count) << receiver << ' ' << count;
      // The sender's data must reach the multiplexer at cycle 112; every word of it is sent.
      const std::int32_t mux = time_to_mux(0, *card().physical(receiver));
      // With no lead delay, word 1 is the send itself and the lead is 0; otherwise the lead is
      // that delay's advance, which must be 112 - mux.
      const std::uint32_t lead = plan->sender[1] == encode_send(std::min(count, 64U) - 1, 1, 0)
                                     ? 0
                                     : instruction_advance(plan->sender[1]);
      EXPECT_EQ(static_cast<std::int32_t>(lead) + mux, 112) << count;
      std::uint32_t sent = 0;
      for (const std::uint32_t word : plan->sender) {
        // In these rows, words whose top four bits are 0x7 are the send and send-off words, so
        // their advances add up to the words sent.
        if ((word & 0xF0000000U) == 0x70000000U) sent += instruction_advance(word);
      }
      EXPECT_EQ(sent, count);
    }
  }
}

// 780 is physical 1440, 112 cycles from physical 0, so the sender delay is -1 and the send sits at
// word 1.
TEST(PointToPoint, longest_route_needs_no_lead_delay) {
  const Plan plan = *card().point_to_point(780, 0, 4);
  EXPECT_EQ(plan.sender[1], *encode_send(3, direction(*card().physical(780), 0), 0));
}

// Receiver logical 2 is physical 64, in row 1 (phase 2), so each band shows where the
// phase goes. Executable programs last 170 + 2 + count cycles.
TEST(PointToPoint, patchable_receiver_rows_by_count_band) {
  // The bands straddle the 51, 52 and 53 switches and include the maximum. Word 0 is the patch
  // index, and word 2 is the unpatched 112-cycle head.
  const struct {
    std::uint32_t count;
    Row row;
  } cases[] = {
      {1, {1, 0x41800003, 0x641C0000, 0x64000640, 0x61A00000, 0x40A00005, 0x43A00000, 0, 0}},
      {51, {1, 0x41800003, 0x641C0000, 0x640C8640, 0x60100000, 0x40A00037, 0x43A00000, 0, 0}},
      {52, {1, 0x41800003, 0x641C0000, 0x61A00000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0}},
      {53, {1, 0x41800003, 0x641C0000, 0x61A80000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0}},
      {4148, {1, 0x41800003, 0x641C0000, 0x61A80000, 0x67FFC640, 0x40A00038, 0x43A00000, 0, 0}},
  };
  for (const auto& c : cases) {
    const Plan plan = *card().point_to_point(0, 2, c.count);
    EXPECT_EQ(plan.receiver, c.row) << c.count;
    EXPECT_EQ(row_cycles(*finalize_point_receiver(plan.receiver, 0)), 172 + c.count) << c.count;
  }
}

// From logical 780 (physical 1440) to logical 0 the data needs 112 cycles, so the
// send starts at cycle 0 and short sends end with a trailing delay up to cycle 6.
TEST(SenderRows, lead_and_trailing_delays_appear_only_when_non_negative) {
  // An empty row stands for a failed build and never matches.
  const auto p2p = [](std::uint32_t count) {
    const auto plan = card().point_to_point(780, 0, count);
    return plan ? plan->sender : Row{};
  };
  // A single-receiver multicast from 780 to 0 has mux 112 and a natural start of 0. Offset 0
  // therefore matches point-to-point, and offset 1 adds a lead delay of field 0.
  const auto multicast = [](std::uint32_t count, std::uint32_t offset) {
    const auto plan = card().multicast(780, {0}, count, offset);
    return plan ? plan->sender : Row{};
  };
  const struct {
    const char* name;
    Row row;
    Row expected;
  } cases[] = {
      {"p2p 4", p2p(4),
       {0x41800003, 0x78600002, 0x40A00001, 0x43A00000, 0, 0, 0, 0, 0}},
      {"p2p 5", p2p(5),
       {0x41800003, 0x78800002, 0x40A00000, 0x43A00000, 0, 0, 0, 0, 0}},
      {"p2p 6", p2p(6),
       {0x41800003, 0x78A00002, 0x43A00000, 0, 0, 0, 0, 0, 0}},
      {"multicast 1 at 0", multicast(1, 0),
       {0x41800003, 0x78000002, 0x40A00004, 0x43A00000, 0, 0, 0, 0, 0}},
      {"multicast 6 at 0", multicast(6, 0),
       {0x41800003, 0x78A00002, 0x43A00000, 0, 0, 0, 0, 0, 0}},
      {"multicast 3 at 1", multicast(3, 1),
       {0x41800003, 0x40A00000, 0x78400002, 0x40A00001, 0x43A00000, 0, 0, 0, 0}},
      {"multicast 4 at 1", multicast(4, 1),
       {0x41800003, 0x40A00000, 0x78600002, 0x40A00000, 0x43A00000, 0, 0, 0, 0}},
  };
  // Lead, send and tail advances sum to 6 whenever a tail is written, and a 6-word send with no
  // lead fills the 6 cycles alone.
  for (const auto& c : cases) {
    EXPECT_EQ(c.row, c.expected) << c.name;
    EXPECT_EQ(row_cycles(c.row), 6U) << c.name;
  }
}

// Physical 1504 lies one row beyond the card, 114 cycles from physical 0: the send would
// have to start before the program does.
TEST(PointToPoint, rejects_routes_longer_than_the_receiver_waits) {
  // Logical 0 is physical 1504 and logical 1 is physical 0. The 114-cycle route would need a
  // sender delay of -3, below the lowest lead of -1.
  const Topology beyond_card{{1504, 0}};
  EXPECT_EQ(beyond_card.point_to_point(0, 1, 4), std::unexpected(schedule_error("sender delay")));
  // Count is still checked before the route.
  EXPECT_EQ(beyond_card.point_to_point(0, 1, 0), std::unexpected(ExchangeError::count(0)));
  EXPECT_TRUE(beyond_card.point_to_point(1, 0, 4));
}

// Count comes first, then equal ids even when both are out of range, then the range of the sender
// and of the receiver.
TEST(PointToPoint, rejects_bad_requests_count_first) {
  const struct {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  } cases[] = {
      {3, 3, 4, ExchangeError::duplicate_tile()},
      {0, 1, 0, ExchangeError::count(0)},
      {0, 1, 4149, ExchangeError::count(4149)},
      {5000, 5000, 0, ExchangeError::count(0)},
      {5000, 5000, 4, ExchangeError::duplicate_tile()},
      {1472, 0, 4, ExchangeError::tile(1472)},
      {0, 1472, 4, ExchangeError::tile(1472)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card().point_to_point(c.sender, c.receiver, c.count), std::unexpected(c.error))
        << c.sender << "->" << c.receiver << " x" << c.count;
  }
}

TEST(PointToPoint, logs_the_assembled_exchange_at_debug_level) {
  log::CapturingSubscriber subscriber;
  const log::ScopedSubscriber scope(subscriber);
  ASSERT_TRUE(card().point_to_point(0, 1, 16));
  // This failed duplicate request emits nothing, so exactly one event is captured.
  ASSERT_FALSE(card().point_to_point(0, 0, 16));
  const auto events = subscriber.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].target, "ovu_exchange");
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  EXPECT_EQ(events[0].fields, (std::vector<log::Field>{
                                  {"sender_logical", "0"}, {"receiver_logical", "1"}, {"count", "16"}}));
}

// Mux times of -28, -31 and -30 for physical 2, 64 and 66 give start 31, so the lead delay has
// field 30; with more than one receiver the send word uses direction 3.
TEST(Multicast, three_receivers_start_after_the_earliest_arrival) {
  const auto plan = card().multicast(0, {1, 2, 3}, 16, 0);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->sender, (Row{0x41800003, 0x40A0001E, 0x79E00003, 0x43A00000, 0, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 3U);
  // Logical 1 (physical 2) hears the data 3 cycles after the start at cycle 31.
  EXPECT_EQ(plan->receivers[0], (Row{0x41800003, 0x6400C000, 0x6403C640, 0x61194000, 0x40A00014, 0x43A00000, 0, 0, 0}));
  const std::uint16_t receivers[] = {1, 2, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint32_t physical = *card().physical(receivers[i]);
    const std::uint32_t receive_cycle = static_cast<std::uint32_t>(time_to_mux(0, physical) + 31);
    EXPECT_EQ(plan->receivers[i][1], delay_xpic(receive_cycle, 0, 0)) << i;
    // Head wait receive_cycle + 1, then 57 + phase + count.
    EXPECT_EQ(row_cycles(plan->receivers[i]), receive_cycle + 1 + (physical / 64) * 2 + 16 + 57) << i;
  }
}

TEST(Multicast, single_receiver_uses_its_own_direction_but_send_off_always_broadcasts) {
  const MulticastPlan single = *card().multicast(0, {1}, 16, 0);
  // Start 28, from mux -28, so the lead delay is 27.
  EXPECT_EQ(single.sender, (Row{0x41800003, delay(27), 0x79E00001, 0x43A00000, 0, 0, 0, 0, 0}));

  // 100 words leave 36 for the send-off word (field 35), which uses direction 3 even for a single
  // receiver; only the send word follows the receiver count.
  const MulticastPlan single_long = *card().multicast(0, {1}, 100, 0);
  EXPECT_EQ(single_long.sender[2], *encode_send(63, 1, 0));
  EXPECT_EQ(single_long.sender[3], send_off(35, 3, 0));
  const MulticastPlan many_long = *card().multicast(0, {1, 2, 3}, 100, 0);
  EXPECT_EQ(many_long.sender[2], *encode_send(63, 3, 0));
  EXPECT_EQ(many_long.sender[3], send_off(35, 3, 0));
}

TEST(Multicast, receiver_rows_by_count_band) {
  // Receiver logical 1: physical 2, phase 0, receive cycle 0 (the only receiver, start 28).
  const std::uint32_t head = delay_xpic(0, 0, 0);
  // Count 1 has no data XPIC word, and from 2 to 52 the PIC word moves from after the data word to
  // before it.
  const struct {
    std::uint32_t count;
    Row row;
  } cases[] = {
      {1, {ROW_ENTRY, head, delay_pic(51, 0, 0x14000), delay(5), ROW_RETURN, 0, 0, 0, 0}},
      {2, {ROW_ENTRY, head, delay_xpic(1, 0, 1600), delay_pic(49, 0, 0x14000), delay(6), ROW_RETURN, 0, 0, 0}},
      {52, {ROW_ENTRY, head, delay_pic(50, 0, 0x14000), delay_xpic(0, 0, 1600), delay(56), ROW_RETURN, 0, 0, 0}},
      {4148, {ROW_ENTRY, head, delay_pic(51, 0, 0x14000), delay_xpic(4095, 0, 1600), delay(56), ROW_RETURN, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const MulticastPlan plan = *card().multicast(0, {1}, c.count, 0);
    EXPECT_EQ(plan.receivers.at(0), c.row) << c.count;
    EXPECT_EQ(row_cycles(plan.receivers[0]), 0 + 1 + 0 + c.count + 57) << c.count;
  }
}

// Receiver logical 2 (physical 64, phase 2) hears a send from logical 0 at cycle 0.
TEST(Multicast, receiver_rows_in_a_lower_row_carry_its_phase) {
  // Physical 64 has mux -31, so start 31 and receive cycle 0. Phase 2 adds two to each PIC field
  // compared with logical 1.
  const struct {
    std::uint32_t count;
    Row row;
  } cases[] = {
      {1, {0x41800003, 0x64000000, 0x61A94000, 0x40A00005, 0x43A00000, 0, 0, 0, 0}},
      {2, {0x41800003, 0x64000000, 0x64004640, 0x61994000, 0x40A00006, 0x43A00000, 0, 0, 0}},
      {51, {0x41800003, 0x64000000, 0x640C8640, 0x60114000, 0x40A00037, 0x43A00000, 0, 0, 0}},
      {52, {0x41800003, 0x64000000, 0x61A14000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0, 0}},
      {53, {0x41800003, 0x64000000, 0x61A94000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0, 0}},
      {4148, {0x41800003, 0x64000000, 0x61A94000, 0x67FFC640, 0x40A00038, 0x43A00000, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const MulticastPlan plan = *card().multicast(0, {2}, c.count, 0);
    EXPECT_EQ(plan.receivers.at(0), c.row) << c.count;
    EXPECT_EQ(row_cycles(plan.receivers[0]), 0 + 1 + 2 + c.count + 57) << c.count;
  }
}

// Offset 40 moves the start, so the sender's lead and every receiver's head wait each grow by 40
// cycles while the rest of each row is unchanged.
TEST(Multicast, schedule_offset_delays_every_row_by_the_offset) {
  const MulticastPlan base = *card().multicast(0, {1, 2, 3, 700}, 16, 0);
  const MulticastPlan later = *card().multicast(0, {1, 2, 3, 700}, 16, 40);
  EXPECT_EQ(row_cycles(later.sender) - row_cycles(base.sender), 40U);
  for (std::size_t i = 0; i < base.receivers.size(); ++i) {
    EXPECT_EQ(row_cycles(later.receivers[i]), row_cycles(base.receivers[i]) + 40) << i;
  }
}

// Count beats every other error, sender range beats an empty set, and receiver-set faults beat
// start faults. For sender 0 and receiver 1 the natural start is 28, so offset 4068 gives 4096 and
// fails. 0xFFFFFFFF overflows checked_add.
TEST(Multicast, rejects_bad_receiver_sets_and_unencodable_starts) {
  const struct {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  } cases[] = {
      {0, {1, 1}, 16, 0, ExchangeError::receiver_set()},
      {0, {0, 2}, 16, 0, ExchangeError::receiver_set()},
      {0, {2, 0}, 16, 0, ExchangeError::receiver_set()},
      {0, {}, 16, 0, ExchangeError::receiver_set()},
      {0, {1, 5000}, 16, 0, ExchangeError::receiver_set()},
      {0, {1472}, 16, 0, ExchangeError::receiver_set()},
      {1472, {}, 16, 0, ExchangeError::tile(1472)},
      {1472, {}, 0, 0, ExchangeError::count(0)},
      {0, {1}, 4149, 0, ExchangeError::count(4149)},
      {0, {1, 2, 3}, 16, 4096, schedule_error("multicast start cycle")},
      {0, {1}, 16, 4068, schedule_error("multicast start cycle")},
      {0, {1}, 16, 0xFFFFFFFF, schedule_error("multicast start cycle")},
      {0, {1, 1}, 16, 4096, ExchangeError::receiver_set()},
      // From 780 the data reaches logical 0 112 cycles after a start at 4000.
      {780, {0}, 16, 4000, schedule_error("multicast receive cycle")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card().multicast(c.sender, c.receivers, c.count, c.offset), std::unexpected(c.error))
        << c.sender << " offset " << c.offset << " expected " << c.error;
  }
  // 28 + 4067 = 4095, the largest start accepted.
  EXPECT_TRUE(card().multicast(0, {1}, 16, 4067));  // start cycle 4095
}

TEST(Multicast, rejects_a_sender_whose_physical_id_does_not_fit_the_source_field) {
  // The receiver rows carry the sender's physical id in 13 bits, as a finalised point receiver does.
  const Topology custom{{8191, 1, 8192, 2}};
  const auto fits = custom.multicast(0, {1}, 16, 0);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->receivers[0][1] & 0x1FFFU, 8191U);
  EXPECT_EQ(custom.multicast(2, {1, 3}, 16, 0), std::unexpected(schedule_error("point receiver patch index")));
  // Finalising a point receiver with source 8192 fails with the same error.
  EXPECT_EQ(finalize_point_receiver(custom.point_to_point(2, 1, 16)->receiver, 8192),
            std::unexpected(schedule_error("point receiver patch index")));
}

TEST(Multicast, logs_the_assembled_exchange_with_its_receivers) {
  log::CapturingSubscriber subscriber;
  const log::ScopedSubscriber scope(subscriber);
  ASSERT_TRUE(card().multicast(0, {1, 2, 3}, 16, 7));
  // events_named keeps only the multicast event, and the receiver list is logged whole as [1, 2,
  // 3].
  const auto events = subscriber.events_named("assembled multicast exchange");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].target, "ovu_exchange");
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].fields, (std::vector<log::Field>{{"sender_logical", "0"},
                                                       {"receiver_logical", "[1, 2, 3]"},
                                                       {"count", "16"},
                                                       {"schedule_offset", "7"}}));
}

// Accepted addresses run from 0x50000 to 0x57FFC in steps of 4. Addresses below or above that
// range, unaligned ones and zero are rejected with the address in the error, and a rejection
// leaves the PIC word as built.
TEST(PatchReceiverAddress, accepts_exactly_the_aligned_receive_window) {
  const struct {
    std::uint32_t address;
    bool accepted;
    std::uint32_t word;  // the PIC delay word after a successful patch
  } cases[] = {
      {0x50000, true, 0x61194000},  {0x52000, true, 0x61194800}, {0x57FFC, true, 0x61195FFF},
      {0x4FFFC, false, 0x61180000}, {0x58000, false, 0x61180000}, {0x50002, false, 0x61180000},
      {0, false, 0x61180000},
  };
  for (const auto& c : cases) {
    Row row = EXECUTABLE_0_TO_1;
    const Status status = patch_receiver_address(row, c.address);
    if (c.accepted) {
      EXPECT_TRUE(status) << std::hex << c.address;
    } else {
      EXPECT_EQ(status, std::unexpected(ExchangeError::address(c.address))) << std::hex << c.address;
    }
    Row expected = EXECUTABLE_0_TO_1;
    expected[3] = c.word;
    EXPECT_EQ(row, expected) << std::hex << c.address;
  }
}

// Index 2 is the PIC word of a 100-word multicast receiver. The second patch replaces the first
// address instead of merging bits with it.
TEST(PatchReceiverAddress, repatching_replaces_the_previous_address) {
  MulticastPlan plan = *card().multicast(0, {1}, 100, 0);
  Row& row = plan.receivers[0];
  ASSERT_TRUE(patch_receiver_address(row, 0x57FFC));
  ASSERT_TRUE(patch_receiver_address(row, 0x50004));
  EXPECT_EQ(row[2], delay_pic(51, 0, 0x14001));
}

// A sender row has no PIC word to write, so it is rejected and stays as it was.
TEST(PatchReceiverAddress, row_without_pic_delay_is_rejected) {
  Row row = SENDER_0_TO_1;
  EXPECT_EQ(patch_receiver_address(row, 0x50000), std::unexpected(ExchangeError::address(0x50000)));
  EXPECT_EQ(row, SENDER_0_TO_1);
}

TEST(PatchSenderAddress, writes_the_first_send_word_only) {
  // Index 2 is the send word after the 139-field lead delay; the send-off word at index 3 keeps
  // its count and base 0.
  Row row = card().point_to_point(0, 1, 4148)->sender;
  const Row before = row;
  ASSERT_TRUE(patch_sender_address(row, 0xFFFFC));
  Row expected = before;
  expected[2] = *encode_send(63, 1, 0x3FFFF);  // send-off word 3 keeps its count and base
  EXPECT_EQ(row, expected);
}

TEST(PatchSenderAddress, rejects_addresses_the_send_word_cannot_hold) {
  // 0x100000 is word 0x40000: one bit wider than `base_word`, it would corrupt the count.
  for (const std::uint32_t address : {0x62002U, 0x62001U, 0x100000U, 0x7FFFFCU, 0xFFFFFFFCU}) {
    Row row = SENDER_0_TO_1;
    EXPECT_EQ(patch_sender_address(row, address), std::unexpected(ExchangeError::address(address)))
        << std::hex << address;
    EXPECT_EQ(row, SENDER_0_TO_1);
  }
  // An executable receiver row has no send word, so it is rejected and left unchanged.
  Row no_send = EXECUTABLE_0_TO_1;
  EXPECT_EQ(patch_sender_address(no_send, 0x62000), std::unexpected(ExchangeError::address(0x62000)));
  EXPECT_EQ(no_send, EXECUTABLE_0_TO_1);
}

// A delay of cycles - 1 goes right after ROW_ENTRY, so the row lasts that many more cycles. 0
// inserts nothing, and 0x80000 is the most one delay word holds.
TEST(OffsetPlan, inserts_a_leading_delay_after_the_entry_word) {
  const struct {
    std::uint32_t cycles;
    Row expected;
  } cases[] = {
      {10, {0x41800003, 0x40A00009, 0x40A0008B, 0x79E00001, 0x43A00000, 0, 0, 0, 0}},
      {0, SENDER_0_TO_1},
      {0x80000, {0x41800003, 0x40A7FFFF, 0x40A0008B, 0x79E00001, 0x43A00000, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Row row = SENDER_0_TO_1;
    ASSERT_TRUE(offset_plan(row, c.cycles)) << c.cycles;
    EXPECT_EQ(row, c.expected) << c.cycles;
    EXPECT_EQ(row_cycles(row), 156 + c.cycles);
  }
}

// full uses all nine words, leaving no room to insert. The other cases are an offset past one
// delay word, a row that starts with a patch index instead of ROW_ENTRY, and a row without
// ROW_RETURN. Each failure leaves the row as it was.
TEST(OffsetPlan, rejects_rows_it_cannot_shift_and_leaves_them_unchanged) {
  const Row full = {ROW_ENTRY, delay(1), delay(1), delay(1), delay(1), delay(1), delay(1), delay(1), ROW_RETURN};
  const Row no_return = {ROW_ENTRY, delay(1), 0, 0, 0, 0, 0, 0, 0};
  const struct {
    Row row;
    std::uint32_t cycles;
    std::string_view error;
  } cases[] = {
      {full, 1, "plan offset range"},
      {SENDER_0_TO_1, 0x80001, "plan offset range"},
      {RECEIVER_0_TO_1, 5, "plan offset entry"},
      {no_return, 5, "plan offset return"},
  };
  for (const auto& c : cases) {
    Row row = c.row;
    EXPECT_EQ(offset_plan(row, c.cycles), std::unexpected(schedule_error(c.error))) << c.error;
    EXPECT_EQ(row, c.row) << c.error;
  }
  Row untouched = RECEIVER_0_TO_1;
  // A zero offset succeeds even on a row that does not start with ROW_ENTRY.
  EXPECT_TRUE(offset_plan(untouched, 0));
  EXPECT_EQ(untouched, RECEIVER_0_TO_1);
}

// Patch index 8 is rejected, as is source 8192. 8191 is accepted and written into the head XPIC
// word, which moves to index 1 once the patch index is dropped.
TEST(FinalizePointReceiver, rejects_bad_patch_index_or_source) {
  Row bad_index = RECEIVER_0_TO_1;
  bad_index[0] = 8;
  EXPECT_EQ(finalize_point_receiver(bad_index, 0), std::unexpected(schedule_error("point receiver patch index")));
  EXPECT_EQ(finalize_point_receiver(RECEIVER_0_TO_1, 8192),
            std::unexpected(schedule_error("point receiver patch index")));
  EXPECT_EQ(finalize_point_receiver(RECEIVER_0_TO_1, 8191)->at(1), delay_xpic(112, 0, 8191));
}

TEST(FinalizePointReceiver, matches_the_multicast_receiver_shape) {
  // A point-to-point receiver from physical 1409 reads its source id in the XPIC word.
  const Plan plan = *card().point_to_point(46, 1, 52);
  const Row row = *finalize_point_receiver(plan.receiver, 1409);
  EXPECT_EQ(row, (Row{ROW_ENTRY, delay_xpic(112, 0, 1409), delay_pic(50, 0, 0), delay_xpic(0, 0, 1600), delay(56),
                      ROW_RETURN, 0, 0, 0}));
}

}  // namespace
}  // namespace ovu::exchange

namespace ovu::exchange {
namespace {

// Each row prints all nine words, zeros included, as eight-digit upper-case hex inside the
// MulticastPlan record.
TEST(PlanDebugForm, shows_rows_as_hexadecimal_words) {
  std::ostringstream os;
  os << MulticastPlan{SENDER_0_TO_1, {EXECUTABLE_0_TO_1}};
  EXPECT_EQ(os.str(),
            "MulticastPlan { sender: [0x41800003, 0x40A0008B, 0x79E00001, 0x43A00000, 0x00000000, 0x00000000, "
            "0x00000000, 0x00000000, 0x00000000], receivers: [[0x41800003, 0x641C0000, 0x6403C640, 0x61180000, "
            "0x40A00014, 0x43A00000, 0x00000000, 0x00000000, 0x00000000]] }");
}

}  // namespace
}  // namespace ovu::exchange
