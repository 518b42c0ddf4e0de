/*
 * Lowers exchange-only schedules built by testing::exchange_schedule onto the test card and checks
 * the exchange programs produced. Most tests take the single epoch of the single exchange phase.
 * They compare its groups, rows, cost and per-tile programs with rows built directly from the
 * card's point_to_point and multicast encoders, offset and address-patched where the lowering is
 * expected to do so. Shared helpers check that each tile program is bracketed once by ROW_ENTRY
 * and ROW_RETURN and lasts the epoch's horizon. They also drop verifier clobbers that come only
 * from the fixture's shared addresses. Fixed-seed random transfer graphs check determinism and
 * that group destinations add up to the transfer count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <span>

#include "ovu/exchange/instruction.hpp"
#include "ovu/exchange/program_builder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/random.hpp"
#include "ovu/testing/exchange_schedule.hpp"
#include "ovu/testing/verified.hpp"
#include "ovu/verify/verify.hpp"
#include "ovu/testing/card.hpp"

namespace ovu {
namespace {

using exchange::Row;
using exchange::Topology;

using testing::card;

// Argument order differs from Transfer's own: tensor and byte count first, then source and
// destination.
Transfer transfer(std::uint64_t tensor, std::uint32_t bytes, std::uint16_t source, std::uint16_t destination) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

// Lowers against card(). On failure it reports the error and returns an empty list, so the
// callers' size checks fail.
std::vector<LoweredExchangePhase> lower(const Schedule& schedule) {
  auto lowered = schedule.lower_exchanges(card());
  EXPECT_TRUE(lowered) << lowered.error();
  return lowered.value_or(std::vector<LoweredExchangePhase>{});
}

// The single epoch of a schedule with one exchange phase.
LoweredExchangeEpoch single_epoch(const std::vector<LoweredExchangePhase>& lowered) {
  EXPECT_EQ(lowered.size(), 1U);
  // Returns early so that an unexpected phase count never indexes past the vector.
  if (lowered.size() != 1) return {};
  EXPECT_EQ(lowered[0].epochs.size(), 1U);
  EXPECT_EQ(lowered[0].cost.launches, 1U);
  return lowered[0].epochs.empty() ? LoweredExchangeEpoch{} : lowered[0].epochs[0];
}

// A row's length in cycles as plan_event_cycles measures it. On error it reports the error and
// yields 0.
std::uint32_t cycles(std::span<const std::uint32_t> words) {
  const auto result = exchange::plan_event_cycles(words);
  EXPECT_TRUE(result) << result.error();
  return result.value_or(0);
}

std::size_t count_word(std::span<const std::uint32_t> words, std::uint32_t word) {
  return static_cast<std::size_t>(std::ranges::count(words, word));
}

// Every composed program starts with ROW_ENTRY, ends with ROW_RETURN, holds each once, and
// lasts exactly the epoch's horizon.
void expect_programs_last_the_horizon(const LoweredExchangeEpoch& epoch) {
  for (const auto& [tile, words] : epoch.tile_rows) {
    ASSERT_GE(words.size(), 2U) << "tile " << tile;
    EXPECT_EQ(words.front(), exchange::ROW_ENTRY) << "tile " << tile;
    EXPECT_EQ(words.back(), exchange::ROW_RETURN) << "tile " << tile;
    EXPECT_EQ(count_word(words, exchange::ROW_ENTRY), 1U) << "tile " << tile;
    EXPECT_EQ(count_word(words, exchange::ROW_RETURN), 1U) << "tile " << tile;
    // Each program's length must equal the epoch's estimated_cycles exactly, not merely fit within
    // it.
    EXPECT_EQ(cycles(words), epoch.cost.estimated_cycles) << "tile " << tile;
  }
}

// The reference schedule gives every tensor on a tile the same home address and the same
// staging address, so with several tensors per tile the verifier rightly reports their shared
// bytes as clobbers (pairs at one address, and, past four pairs, one finding at the region's
// own address counting the rest). Every other finding, and every finding on the lowered
// programs, counts.
std::string failures_beside_shared_fixture_addresses(const Schedule& schedule) {
  std::string failures;
  for (const Finding& finding : verify(schedule).findings) {
    // For example, a clobber at addresses {A, A}, or one with a single address and a single
    // tensor, is skipped. A clobber between two different addresses still counts.
    const bool shared_fixture_bytes =
        finding.check == checks::CLOBBER &&
        ((finding.addresses.size() == 2 && finding.addresses[0] == finding.addresses[1]) ||
         (finding.addresses.size() == 1 && finding.tensors.size() == 1));
    // Only Error-severity findings are collected.
    if (finding.severity == Severity::Error && !shared_fixture_bytes) failures += to_string(finding) + "\n";
  }
  const auto exchanges = schedule.lower_exchanges(card());
  const auto programs = schedule.lower_tile_programs(card());
  // verify_lowered needs both lowerings, so if either fails a single fixed line stands in for its
  // report.
  if (!exchanges || !programs) return failures + "lowering failed\n";
  return failures + verify_lowered(schedule, card(), *exchanges, *programs).error_text();
}

// Source tile of each group, in the order the epoch lists them.
std::vector<std::uint16_t> group_sources(const LoweredExchangeEpoch& epoch) {
  std::vector<std::uint16_t> sources;
  for (const auto& group : epoch.groups) sources.push_back(group.source_tile);
  return sources;
}

TEST(Lowering, lowering_uses_point_schedule_for_an_independent_single_destination) {
  const Schedule schedule = testing::exchange_schedule({transfer(0, 64, 0, 1)});
  EXPECT_EQ(testing::verification_failures(schedule), "");
  const auto epoch = single_epoch(lower(schedule));
  ASSERT_EQ(epoch.groups.size(), 1U);
  const LoweredExchangeGroup& group = epoch.groups[0];
  // The point-to-point rows of 16 words from tile 0 to tile 1, patched with 0x62000 and 0x52000.
  const Row sender = {0x41800003, 0x40A0008B, 0x79EC4001, 0x43A00000, 0, 0, 0, 0, 0};
  const Row receiver = {0x41800003, 0x641C0000, 0x6403C640, 0x61194800, 0x40A00014, 0x43A00000, 0, 0, 0};
  EXPECT_EQ(group.sender, sender);
  EXPECT_EQ(group.receivers, std::vector<Row>{receiver});
  // A lone single-destination send uses absolute addressing.
  EXPECT_EQ(group.addressing, ExchangeAddressing::Absolute);
  // Reads as 1 launch, 186 cycles and 16 payload words, where 64 bytes make 16 four-byte words.
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, 186, 16}));
  ASSERT_EQ(epoch.tile_rows.size(), 2U);
  EXPECT_TRUE(epoch.tile_rows.contains(0));
  EXPECT_TRUE(epoch.tile_rows.contains(1));
  // The receiver is the longest program; it needs no padding.
  EXPECT_EQ(epoch.tile_rows.at(1), std::vector<std::uint32_t>(receiver.begin(), receiver.begin() + 6));
  expect_programs_last_the_horizon(epoch);
}

TEST(Lowering, lowering_coalesces_fanout_and_packs_disjoint_groups) {
  const auto epoch = single_epoch(
      lower(testing::exchange_schedule({transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)})));
  EXPECT_EQ(testing::verification_failures(
                testing::exchange_schedule({transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)})),
            "");
  ASSERT_EQ(epoch.groups.size(), 2U);
  const LoweredExchangeGroup& fanout = epoch.groups[0];
  const LoweredExchangeGroup& single = epoch.groups[1];
  EXPECT_EQ(fanout.source_tile, 0U);
  // Tile 0's two sends of tensor 0 merge into one group with both destinations.
  EXPECT_EQ(fanout.destination_tiles, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(fanout.addressing, ExchangeAddressing::Absolute);
  EXPECT_EQ(fanout.receivers.size(), 2U);
  EXPECT_EQ(single.source_tile, 3U);
  EXPECT_EQ(single.destination_tiles, (std::vector<std::uint16_t>{4}));

  // Both groups share the first slot: the multicast lasts 77 cycles, the point-to-point
  // send to tile 4 (physical row 2) 206, which is the horizon.
  std::uint32_t fanout_cycles = cycles(fanout.sender);
  for (const Row& row : fanout.receivers) fanout_cycles = std::max(fanout_cycles, cycles(row));
  EXPECT_EQ(fanout_cycles, 77U);
  EXPECT_EQ(cycles(single.receivers.at(0)), 206U);
  // 48 payload words: the fan-out's 64 bytes are counted once (16 words), plus 128 bytes to tile 4
  // (32 words).
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, 206, 48}));

  std::vector<std::uint16_t> tiles;
  for (const auto& [tile, words] : epoch.tile_rows) tiles.push_back(tile);
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
  // Tile 15 takes part in no transfer, yet row_for still returns a program for it, and that
  // program must begin with these two words.
  const auto idle = epoch.row_for(15);
  ASSERT_GE(idle.size(), 2U);
  EXPECT_EQ(idle[0], 0x40C00000U);
  EXPECT_EQ(idle[1], 0x41800001U);
  expect_programs_last_the_horizon(epoch);
}

TEST(Lowering, lowering_assigns_distinct_times_to_tile_role_conflicts) {
  const auto epoch = single_epoch(
      lower(testing::exchange_schedule({transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)})));
  EXPECT_EQ(testing::verification_failures(
                testing::exchange_schedule({transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)})),
            "");
  // Slots [1 -> 2], then [0 -> 1, 2 -> 3]: tile 1 sends first and receives second, tile 2 the reverse.
  EXPECT_EQ(group_sources(epoch), (std::vector<std::uint16_t>{1, 0, 2}));
  ASSERT_TRUE(epoch.tile_rows.contains(1));
  const auto& tile1 = epoch.tile_rows.at(1);
  EXPECT_EQ(count_word(tile1, exchange::ROW_ENTRY), 1U);
  EXPECT_EQ(count_word(tile1, exchange::ROW_RETURN), 1U);
  // Tile 1 both sends and receives, yet holds a single entry and return, so both roles share one
  // timeline.
  EXPECT_LE(cycles(tile1), epoch.cost.estimated_cycles);
  // The second slot uses the multicast encoder even for single destinations.
  EXPECT_GT(epoch.cost.estimated_cycles, cycles(epoch.groups[0].receivers.at(0)));
  expect_programs_last_the_horizon(epoch);
}

TEST(Lowering, lowering_places_dependent_relay_rows_on_one_timeline) {
  Schedule schedule = testing::exchange_schedule({transfer(0, 256, 3, 1), transfer(0, 256, 1, 3)});
  // Tile 1's copy of tensor 0 becomes a staging buffer at 0x50400, so tile 1 relays back to tile 3
  // what it received from tile 3.
  std::erase_if(schedule.allocations, [](const Allocation& a) { return a.tensor == TensorId{0} && a.tile == 1; });
  schedule.allocations.push_back(Allocation{TensorId{0}, 1, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)});
  EXPECT_EQ(testing::verification_failures(schedule), "");
  const auto epoch = single_epoch(lower(schedule));
  ASSERT_EQ(group_sources(epoch), (std::vector<std::uint16_t>{3, 1}));

  // The relay's row is a multicast delayed past the first slot, reading from its staging buffer.
  const LoweredExchangeGroup& first = epoch.groups[0];
  std::uint32_t first_slot = cycles(first.sender);
  for (const Row& row : first.receivers) first_slot = std::max(first_slot, cycles(row));
  // The expected relay row is a 64-word (256-byte) multicast from 1 to 3, shifted by first_slot +
  // 1 and reading from 0x50400.
  auto plan = card().multicast(1, {3}, 64, 0);
  ASSERT_TRUE(plan) << plan.error();
  Row expected = plan->sender;
  ASSERT_TRUE(exchange::offset_plan(expected, first_slot + 1));
  ASSERT_TRUE(exchange::patch_sender_address(expected, 0x50400));
  EXPECT_EQ(epoch.groups[1].sender, expected);

  const auto& tile1 = epoch.tile_rows.at(1);
  EXPECT_EQ(count_word(tile1, exchange::ROW_ENTRY), 1U);
  EXPECT_EQ(count_word(tile1, exchange::ROW_RETURN), 1U);
  EXPECT_LE(cycles(tile1), epoch.cost.estimated_cycles);
  expect_programs_last_the_horizon(epoch);
}

TEST(Lowering, lowering_selects_live_staging_as_a_later_phase_source) {
  Schedule schedule;
  schedule.tile_count = 16;
  schedule.phases = {Phase::Exchange{{transfer(0, 64, 0, 1)}}, Phase::Exchange{{transfer(0, 64, 1, 2)}}};
  // Tensor 0 goes 0 → 1 in phase 0, then 1 → 2 in phase 1. Tile 1's staging copy is still live, so
  // the later send must read it at 0x52000 and not from tile 0's home.
  schedule.allocations = {
      Allocation{TensorId{0}, 0, 0x62000, 64, 0, 2, AllocationKind::home()},
      Allocation{TensorId{0}, 1, 0x52000, 64, 0, 2, AllocationKind::exchange_staging(0)},
      Allocation{TensorId{0}, 2, 0x53000, 64, 1, 2, AllocationKind::exchange_staging(1)},
  };
  EXPECT_EQ(testing::verification_failures(schedule), "");
  const auto lowered = lower(schedule);
  ASSERT_EQ(lowered.size(), 2U);
  EXPECT_EQ(lowered[0].phase, 0U);
  EXPECT_EQ(lowered[1].phase, 1U);
  ASSERT_EQ(lowered[0].epochs.size(), 1U);
  ASSERT_EQ(lowered[1].epochs.size(), 1U);
  const LoweredExchangeEpoch& later = lowered[1].epochs[0];
  ASSERT_TRUE(later.tile_rows.contains(1));

  // 16 words is the 64-byte payload.
  auto plan = card().point_to_point(1, 2, 16);
  ASSERT_TRUE(plan) << plan.error();
  Row sender = plan->sender;
  ASSERT_TRUE(exchange::patch_sender_address(sender, 0x52000));
  ASSERT_EQ(later.groups.size(), 1U);
  EXPECT_EQ(later.groups[0].sender, sender);
  // Tile 1's program is that sender row padded to the horizon.
  const auto& program = later.tile_rows.at(1);
  // search returns a two-word subrange only when sender words 1 and 2 appear together, in order,
  // in the program.
  EXPECT_TRUE(std::ranges::search(program, std::span(sender.begin() + 1, 2)).size() == 2U);
  expect_programs_last_the_horizon(later);
}

TEST(Lowering, lowering_encodes_an_all_tile_matching_in_one_epoch) {
  std::vector<Transfer> transfers;
  // 736 pairs 2p → 2p+1 use each of the 1472 tiles exactly once, so no tile has two roles.
  for (std::uint16_t p = 0; p < 736; ++p) transfers.push_back(transfer(p, 4, 2 * p, 2 * p + 1));
  Schedule schedule = testing::exchange_schedule(transfers);
  // exchange_schedule keeps 16 tiles, so the count is widened to cover tiles up to 1471.
  schedule.tile_count = 1472;
  EXPECT_EQ(testing::verification_failures(schedule), "");
  const auto epoch = single_epoch(lower(schedule));
  ASSERT_EQ(epoch.groups.size(), 736U);
  // Each 4-byte transfer is one payload word, giving 736 in total.
  EXPECT_EQ(epoch.cost.payload_words, 736U);
  EXPECT_EQ(epoch.tile_rows.size(), 1472U);
  // All groups share the first slot, so every one uses the point-to-point encoder.
  for (const LoweredExchangeGroup& group : epoch.groups) {
    auto plan = card().point_to_point(group.source_tile, group.destination_tiles.at(0), 1);
    ASSERT_TRUE(plan) << plan.error();
    Row sender = plan->sender;
    // The fixture gives every source the same home address, so each sender is patched with that
    // one address.
    ASSERT_TRUE(exchange::patch_sender_address(sender, 0x62000));
    ASSERT_EQ(group.sender, sender) << "group from tile " << group.source_tile;
  }
  expect_programs_last_the_horizon(epoch);
}

TEST(Lowering, lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch) {
  std::vector<Transfer> ring;
  // Each of the 16 tiles sends one word to its successor, wrapping 15 → 0.
  for (std::uint16_t t = 0; t < 16; ++t) ring.push_back(transfer(t, 4, t, (t + 1) % 16));
  EXPECT_EQ(testing::verification_failures(testing::exchange_schedule(ring)), "");
  const auto ring_epoch = single_epoch(lower(testing::exchange_schedule(ring)));
  EXPECT_EQ(ring_epoch.groups.size(), 16U);
  EXPECT_EQ(ring_epoch.cost.payload_words, 16U);
  expect_programs_last_the_horizon(ring_epoch);

  std::vector<Transfer> all_to_all;
  for (std::uint16_t t = 0; t < 8; ++t) {
    for (std::uint16_t d = 0; d < 8; ++d) {
      // 8 × 7 = 56 transfers: each source fans its own tensor out to the seven other tiles.
      if (d != t) all_to_all.push_back(transfer(t, 4, t, d));
    }
  }
  // Each tile receives seven tensors at the fixture's one staging address, so shared-address
  // clobbers are filtered here.
  EXPECT_EQ(failures_beside_shared_fixture_addresses(testing::exchange_schedule(all_to_all)), "");
  const auto fanout_epoch = single_epoch(lower(testing::exchange_schedule(all_to_all)));
  // Eight mutually conflicting groups need eight slots, yet form one epoch and one launch.
  EXPECT_EQ(group_sources(fanout_epoch), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(fanout_epoch.slots, 8U);
  // Each source's 4-byte tensor is counted once per multicast group: 8 groups give 8 words.
  EXPECT_EQ(fanout_epoch.cost.payload_words, 8U);
  expect_programs_last_the_horizon(fanout_epoch);
}

TEST(Lowering, scheduler_is_deterministic_for_varied_transfer_graphs) {
  // A fixed seed makes each list reproducible between runs.
  std::mt19937_64 rng(305419896);
  for (int list = 0; list < 64; ++list) {
    std::vector<Transfer> transfers;
    for (std::uint64_t i = 0; i < 12; ++i) {
      const auto source = static_cast<std::uint16_t>(uniform(rng, 0, 15));
      auto destination = static_cast<std::uint16_t>(uniform(rng, 0, 15));
      // A self-transfer is moved to the next tile, wrapping 15 → 0.
      if (destination == source) destination = static_cast<std::uint16_t>((destination + 1) % 16);
      // Byte counts are multiples of 4, from 4 to 256.
      const auto bytes = static_cast<std::uint32_t>(4 * uniform(rng, 1, 64));
      transfers.push_back(transfer(i, bytes, source, destination));
    }
    const Schedule schedule = testing::exchange_schedule(transfers);
    EXPECT_EQ(failures_beside_shared_fixture_addresses(schedule), "") << "list " << list;
    const auto first = lower(schedule);
    const auto second = lower(schedule);
    // Lowering the same schedule twice must give equal results.
    ASSERT_EQ(first, second) << "list " << list;
    std::size_t destinations = 0;
    for (const auto& phase : first) {
      for (const auto& epoch : phase.epochs) {
        for (const auto& group : epoch.groups) destinations += group.destination_tiles.size();
        expect_programs_last_the_horizon(epoch);
      }
    }
    // Summed over all phases and epochs, group destinations must equal the number of transfers.
    EXPECT_EQ(destinations, transfers.size()) << "list " << list;
  }
}

TEST(Lowering, randomized_exchange_encoding_preserves_static_invariants) {
  // Word counts sit on both sides of 16 and 64, with 127 and 256 added.
  constexpr std::array<std::uint32_t, 10> WORD_COUNTS = {1, 2, 15, 16, 17, 63, 64, 65, 127, 256};
  std::mt19937_64 rng(0xD1B54A32D192ED03ULL);
  for (int trial = 0; trial < 64; ++trial) {
    std::vector<Transfer> transfers;
    for (std::uint64_t tensor = 0; tensor < 24; ++tensor) {
      const auto source = static_cast<std::uint16_t>(uniform(rng, 0, 95));
      const std::uint32_t words = WORD_COUNTS[uniform(rng, 0, WORD_COUNTS.size() - 1)];
      const auto destination_count = uniform(rng, 1, 4);
      std::vector<std::uint16_t> destinations;
      while (destinations.size() < destination_count) {
        const auto tile = static_cast<std::uint16_t>(uniform(rng, 0, 95));
        // Redraws until it finds a tile that is neither the source nor already chosen; with 96
        // tiles and at most 4 destinations this always ends.
        if (tile == source || std::ranges::find(destinations, tile) != destinations.end()) continue;
        destinations.push_back(tile);
      }
      // All destinations share one tensor and size, so they can form multicast groups.
      for (std::uint16_t destination : destinations) transfers.push_back(transfer(tensor, 4 * words, source, destination));
    }
    const Schedule schedule = testing::exchange_schedule(transfers);
    // The schedule keeps 16 tiles while the transfers use 96; verify it as the 96-tile schedule
    // it lowers as.
    Schedule widened = schedule;
    widened.tile_count = 96;
    EXPECT_EQ(failures_beside_shared_fixture_addresses(widened), "") << "trial " << trial;
    const auto first = lower(schedule);
    ASSERT_EQ(first, lower(schedule)) << "trial " << trial;
    const LoweredExchangeEpoch epoch = single_epoch(first);
    std::size_t destinations = 0;
    for (const auto& group : epoch.groups) destinations += group.destination_tiles.size();
    EXPECT_EQ(destinations, transfers.size()) << "trial " << trial;
    std::uint64_t longest = 0;
    for (const auto& [tile, words] : epoch.tile_rows) {
      ASSERT_GE(words.size(), 2U) << "trial " << trial << " tile " << tile;
      EXPECT_EQ(words.front(), exchange::ROW_ENTRY) << "trial " << trial << " tile " << tile;
      EXPECT_EQ(words.back(), exchange::ROW_RETURN) << "trial " << trial << " tile " << tile;
      EXPECT_EQ(count_word(words, exchange::ROW_ENTRY), 1U) << "trial " << trial << " tile " << tile;
      EXPECT_EQ(count_word(words, exchange::ROW_RETURN), 1U) << "trial " << trial << " tile " << tile;
      const std::uint64_t length = cycles(words);
      EXPECT_LE(length, epoch.cost.estimated_cycles) << "trial " << trial << " tile " << tile;
      longest = std::max(longest, length);
    }
    // The longest tile program must reach the estimate exactly, so estimated_cycles is the maximum
    // program length and not just an upper bound.
    EXPECT_EQ(longest, epoch.cost.estimated_cycles) << "trial " << trial;
  }
}

}  // namespace
}  // namespace ovu
