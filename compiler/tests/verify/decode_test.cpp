/*
 * Tests the verifier's decoder of exchange programs against the exchange encoders. Rows are built
 * by the card's point-to-point and multicast planners, patched with addresses and decoded back.
 * The decoded sends, receives, addresses, counts and cycles must match what was encoded, and what
 * the timing helpers predict. Hand-written and bit-flipped word lists check that malformed
 * programs are rejected at the exact word index the error reports. Every decode is done twice,
 * once fresh and once into a static record reused across calls, so state left over from an earlier
 * program would show as a mismatch.
 */
#include <gtest/gtest.h>

#include <array>

#include "ovu/exchange/instruction.hpp"
#include "ovu/exchange/plan.hpp"
#include "ovu/exchange/program_builder.hpp"
#include "ovu/exchange/topology.hpp"
#include "verify/verify_internal.hpp"
#include "ovu/testing/card.hpp"

namespace ovu::verify_detail {
namespace {

using exchange::Row;

using testing::card;

// Maps the logical tile to its physical index and then takes index / 64 * 2 in integer arithmetic.
// Physical 130 gives 2 * 2 = 4, and all 64 physical tiles of one block share the same value.
std::uint32_t receiver_phase(std::uint16_t logical) { return card().logical_to_physical[logical] / 64 * 2; }

// Decodes fresh and into one record reused from call to call (as the verifier reuses one per
// tile), which must hold nothing of the programs decoded into it before.
DecodedProgram decode(const Row& row, std::uint16_t tile) {
  // The result holds either the program or an error carrying the index of the offending word and a
  // message.
  auto decoded = decode_exchange_program(row, receiver_phase(tile));
  EXPECT_TRUE(decoded) << decoded.error().word << ": " << decoded.error().message;
  // Static, so one record lives across every call and every test case in the process.
  static DecodedProgram reused;
  EXPECT_TRUE(decode_exchange_program(row, receiver_phase(tile), reused));
  // value_or keeps a failed fresh decode from being dereferenced; the EXPECT above has already
  // reported that failure.
  EXPECT_EQ(reused, decoded.value_or(DecodedProgram{}));
  return decoded.value_or(DecodedProgram{});
}

// The decoder is written from the word formats; the encoders are the independent witness that
// it reads every count band, both addresses and the timing the way they were written.
TEST(DecodeExchangeProgram, ReadsBackWhatTheEncodersWrite) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;  // multicast offset; point-to-point when there is one receiver and no offset
  };
  // The last two cases take the multicast path: three receivers, and three receivers with offset
  // 500. The rest are point-to-point, with counts from 1 to 4148.
  const std::array<Case, 10> cases = {{{0, {1}, 1, 0},
                                       {0, {1}, 2, 0},
                                       {780, {0}, 51, 0},
                                       {5, {700}, 52, 0},
                                       {90, {136}, 53, 0},
                                       {0, {1}, 64, 0},
                                       {0, {46}, 65, 0},
                                       {3, {1400}, 4148, 0},
                                       {0, {1, 2, 3}, 1, 0},
                                       {7, {100, 900, 1471}, 130, 500}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sender " << c.sender << ", count " << c.count);
    Row sender;
    std::vector<Row> receivers;
    // A point-to-point receiver row is incomplete until finalized with the sender's physical
    // index. Every other case uses multicast and applies the same offset to the sender row and to
    // each receiver row.
    if (c.receivers.size() == 1 && c.offset == 0) {
      auto plan = card().point_to_point(c.sender, c.receivers[0], c.count);
      ASSERT_TRUE(plan);
      auto receiver = exchange::finalize_point_receiver(plan->receiver, card().logical_to_physical[c.sender]);
      ASSERT_TRUE(receiver);
      sender = plan->sender;
      receivers = {*receiver};
    } else {
      auto plan = card().multicast(c.sender, c.receivers, c.count, 0);
      ASSERT_TRUE(plan);
      sender = plan->sender;
      receivers = plan->receivers;
      ASSERT_TRUE(exchange::offset_plan(sender, c.offset));
      for (Row& row : receivers) ASSERT_TRUE(exchange::offset_plan(row, c.offset));
    }
    // The sender always reads from 0x62000, so its decoded send must report that address and the
    // case's count.
    ASSERT_TRUE(exchange::patch_sender_address(sender, 0x62000));
    const DecodedProgram sent = decode(sender, c.sender);
    ASSERT_EQ(sent.sends.size(), 1U);
    EXPECT_TRUE(sent.receives.empty());
    EXPECT_EQ(sent.sends[0].count, c.count);
    EXPECT_EQ(sent.sends[0].address, 0x62000U);
    for (std::size_t r = 0; r < receivers.size(); ++r) {
      // Each receiver gets its own buffer address: r = 2 gives 0x50000 + 8 + 0x100 = 0x50108.
      const std::uint32_t address = 0x50000 + 4 * static_cast<std::uint32_t>(r) + 0x100;
      ASSERT_TRUE(exchange::patch_receiver_address(receivers[r], address));
      const DecodedProgram got = decode(receivers[r], c.receivers[r]);
      ASSERT_EQ(got.receives.size(), 1U);
      const DecodedReceive& receive = got.receives[0];
      EXPECT_EQ(receive.count, c.count);
      EXPECT_EQ(receive.address, address);
      EXPECT_EQ(receive.source_physical, card().logical_to_physical[c.sender]);
      EXPECT_EQ(receive.inconsistency, "");
      // The listen cycle must equal the decoded send cycle plus time_to_mux between the two
      // physical tiles. The sum is formed in signed 64-bit arithmetic.
      const std::int64_t arrival = static_cast<std::int64_t>(sent.sends[0].cycle) +
                                   exchange::time_to_mux(card().logical_to_physical[c.sender],
                                                         card().logical_to_physical[c.receivers[r]]);
      EXPECT_EQ(static_cast<std::int64_t>(receive.listen_cycle), arrival);
      // plan_event_cycles gives the encoder's own account of the row's event cycles, and the
      // decoder's list must equal it.
      const auto cycles = exchange::plan_event_cycles(receivers[r]);
      ASSERT_TRUE(cycles);
      EXPECT_EQ(got.cycles, *cycles);
    }
  }
}

// Each case is a raw word list with one structural fault, plus the index the decoder must blame. A
// missing return is blamed on index 2, one past the last word of {ENTRY, delay(3)}. A receive
// without its buffer word is blamed on the word that should have been that buffer word.
TEST(DecodeExchangeProgram, RejectsWhatNoProgramContains) {
  using exchange::delay;
  using exchange::delay_pic;
  using exchange::delay_xpic;
  constexpr std::uint32_t ENTRY = exchange::ROW_ENTRY;
  constexpr std::uint32_t RETURN = exchange::ROW_RETURN;
  struct Case {
    std::string name;
    std::vector<std::uint32_t> words;
    std::size_t word;
  };
  const std::vector<Case> cases = {
      {"no entry word", {delay(3), RETURN}, 0},
      {"no return word", {ENTRY, delay(3)}, 2},
      {"buffer word outside a receive", {ENTRY, delay_pic(3, 0, 0x14000), RETURN}, 1},
      {"continuation without a send", {ENTRY, exchange::send_off(0, 3, 0), RETURN}, 1},
      {"unknown word", {ENTRY, 0x12345678, RETURN}, 1},
      {"second entry word", {ENTRY, ENTRY, RETURN}, 1},
      {"receive without buffer word", {ENTRY, delay_xpic(20, 0, 2), delay(3), RETURN}, 2},
      {"word after the return", {ENTRY, RETURN, delay(1)}, 2},
  };
  for (const Case& c : cases) {
    // Decoded with phase 0, so no case depends on a tile.
    const auto decoded = decode_exchange_program(c.words, 0);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().word, c.word) << c.name << ": " << decoded.error().message;
  }
}

// Returns the first index at or after from whose masked bits equal value. With no match it records
// a non-fatal failure and returns 0, so the test goes on with word 0.
std::size_t index_of(const Row& row, std::uint32_t mask, std::uint32_t value, std::size_t from = 0) {
  for (std::size_t i = from; i < row.size(); ++i) {
    if ((row[i] & mask) == value) return i;
  }
  ADD_FAILURE() << "no such word";
  return 0;
}

// Every field the programs fix is decoded: a word that deviates in one of them, even where the
// rest of the program still decodes, fails at that word.
TEST(DecodeExchangeProgram, RejectsEveryDeviationInAFixedField) {
  constexpr std::uint32_t KIND = 0xFC000000;
  constexpr std::uint32_t PIC = 0x60000000;
  constexpr std::uint32_t XPIC = 0x64000000;
  constexpr std::uint32_t SEND = 0x78000000;
  constexpr std::uint32_t SEND_OFF = 0x70000000;
  // 65 words from tile 0 to tile 1: a send and a continuation; the receiver waits in bulk.
  auto plan = card().point_to_point(0, 1, 65);
  ASSERT_TRUE(plan);
  auto receiver = exchange::finalize_point_receiver(plan->receiver, card().logical_to_physical[0]);
  ASSERT_TRUE(receiver);
  Row sender = plan->sender;
  ASSERT_TRUE(exchange::patch_sender_address(sender, 0x62000));
  ASSERT_TRUE(exchange::patch_receiver_address(*receiver, 0x50100));
  // 20 words: the bulk wait comes before the buffer word.
  auto short_plan = card().multicast(0, {1}, 20, 0);
  ASSERT_TRUE(short_plan);
  Row short_receiver = short_plan->receivers[0];
  ASSERT_TRUE(exchange::patch_receiver_address(short_receiver, 0x50100));
  // In the 65-word receiver, the first PIC-kind word is the buffer word and the first XPIC-kind
  // word is the source select.
  const std::size_t pic = index_of(*receiver, KIND, PIC);
  const std::size_t source_select = index_of(*receiver, KIND, XPIC);
  // The bulk wait is the second XPIC-kind word of the short receiver, found by searching again
  // from just past the first one.
  const std::size_t bulk = index_of(short_receiver, KIND, XPIC, index_of(short_receiver, KIND, XPIC) + 1);
  // Send words are matched under 0xF8000000 rather than KIND.
  const std::size_t send = index_of(sender, 0xF8000000, SEND);
  const std::size_t send_off = index_of(sender, 0xF8000000, SEND_OFF);
  struct Case {
    std::string name;
    const Row* row;
    std::size_t word;
    std::uint32_t flip;  // bits to toggle
    std::uint16_t tile;
  };
  // For "send direction 0" the flip equals the word's low three bits, so the toggle clears them.
  // For "send direction 7" the flip is those bits XOR 7, so the toggle sets them all: low bits 2
  // give a flip of 5, and 2 ^ 5 = 7.
  const std::vector<Case> cases = {
      {"buffer word leaving the receive window (bit 14)", &*receiver, pic, 1U << 14U, 1},
      {"buffer word with bit 13", &*receiver, pic, 1U << 13U, 1},
      {"buffer word with bit 17", &*receiver, pic, 1U << 17U, 1},
      {"buffer word with bit 18", &*receiver, pic, 1U << 18U, 1},
      {"source-select word with bit 13", &*receiver, source_select, 1U << 13U, 1},
      {"bulk wait with bit 13", &short_receiver, bulk, 1U << 13U, 1},
      {"send continuation with a base field", &sender, send_off, 1U << 3U, 0},
      {"send continuation with bit 20", &sender, send_off, 1U << 20U, 0},
      {"send direction 0", &sender, send, sender[send] & 7U, 0},
      {"send direction 7", &sender, send, (sender[send] & 7U) ^ 7U, 0},
  };
  // The untouched rows must decode first, so each failure below can come only from its one toggled
  // word.
  ASSERT_TRUE(decode_exchange_program(*receiver, receiver_phase(1)));
  ASSERT_TRUE(decode_exchange_program(short_receiver, receiver_phase(1)));
  ASSERT_TRUE(decode_exchange_program(sender, receiver_phase(0)));
  for (const Case& c : cases) {
    // Each case edits its own copy, so one case's flip never reaches the next.
    Row row = *c.row;
    row[c.word] ^= c.flip;
    const auto decoded = decode_exchange_program(row, receiver_phase(c.tile));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().word, c.word) << c.name << ": " << decoded.error().message;
  }
}

}  // namespace
}  // namespace ovu::verify_detail
