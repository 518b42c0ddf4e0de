/*
 * Checks how Schedule::lower_exchanges turns a schedule's exchange phases into
 * LoweredExchangePhase records, each holding epochs of encoded groups, per-tile rows and a cost.
 * Each test builds a schedule, usually with testing::exchange_schedule, lowers it against
 * testing::card(), and then reads the Result. On failure it compares error() by equality, so the
 * message text is part of the contract. On success it walks the phase, epoch and group records.
 * Timing checks compare row words with exchange::plan_event_cycles and exchange::delay rather than
 * with hand-built encodings. The file also covers the idle row, the logged events, the TileRows
 * container and the printed debug form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "ovu/exchange/program_builder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/log.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/testing/exchange_schedule.hpp"
#include "ovu/testing/card.hpp"

namespace ovu {
namespace {

using exchange::ExchangeError;

using testing::card;

// The arguments come in test order (tensor, bytes, source, destination) and are reordered into the
// field order of Transfer, which starts with source and destination.
Transfer transfer(std::uint64_t tensor, std::uint32_t bytes, std::uint16_t source, std::uint16_t destination) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

// Every schedule in the table must fail to lower, and the error must equal the expected one
// exactly, including its kind: graph, memory, or an ExchangeError converted to a CompileError.
TEST(LowerExchanges, RejectsSchedulesItCannotEncode) {
  struct Case {
    std::string name;
    Schedule schedule;
    CompileError error;
  };
  Schedule too_many_tiles = testing::exchange_schedule({transfer(0, 64, 0, 1)});
  // One tile more than the 1472-tile topology, which is enough to trip the size check before any
  // transfer is encoded.
  too_many_tiles.tile_count = 1473;
  Schedule missing_staging = testing::exchange_schedule({transfer(0, 64, 0, 1)});
  // Removing every staging allocation leaves the destination, tile 1, with no receive buffer.
  std::erase_if(missing_staging.allocations, [](const Allocation& a) { return a.kind.is_staging(); });
  // Worked sizes: 6 bytes is not a multiple of 4, so it is a partial word; 16596 bytes is 4149
  // words, which the encoder rejects as a count; tile 1472 is one past the last tile of a
  // 1472-tile card; a transfer from tile 2 to tile 2 is invalid.
  const std::vector<Case> cases = {
      {"topology smaller than the schedule", too_many_tiles,
       CompileError::graph("the schedule has 1473 tiles, more than the 1472 tiles of the exchange topology")},
      {"partial word", testing::exchange_schedule({transfer(0, 6, 0, 1)}),
       CompileError::graph("tensor 0 exchange size is not whole words")},
      {"too many words", testing::exchange_schedule({transfer(0, 16596, 0, 1)}), ExchangeError::count(4149)},
      {"tile beyond the card", testing::exchange_schedule({transfer(0, 64, 0, 1472)}), ExchangeError::tile(1472)},
      {"missing receive buffer", missing_staging,
       CompileError::memory("missing staging allocation for tensor 0 on tile 1")},
      {"invalid transfer", testing::exchange_schedule({transfer(0, 64, 2, 2)}),
       CompileError::graph("invalid exchange transfer")},
  };
  for (const Case& c : cases) {
    const auto lowered = c.schedule.lower_exchanges(card());
    // ASSERT_FALSE ends the whole test at the first case that lowers, so the cases after it are
    // not checked.
    ASSERT_FALSE(lowered) << c.name;
    EXPECT_EQ(lowered.error(), c.error) << c.name;
  }
}

TEST(LowerExchanges, ReceiveBufferOutsideTheWindowFailsInTheEncoder) {
  // Only the staging buffer moves, so all earlier checks pass and the error comes from the
  // encoder's address check as ExchangeError::address.
  Schedule schedule = testing::exchange_schedule({transfer(0, 64, 0, 1)});
  for (Allocation& a : schedule.allocations) {
    if (a.kind.is_staging()) a.address = 0x58000;
  }
  const auto lowered = schedule.lower_exchanges(card());
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error(), CompileError(ExchangeError::address(0x58000)));
}

TEST(LowerExchanges, PhasesWithoutGroupsAndComputePhases) {
  Schedule schedule;
  schedule.tile_count = 4;
  // The exchange phase sits at index 1, and that index is recorded in the single lowered record;
  // compute phases produce no record at all.
  schedule.phases = {Phase::Compute{}, Phase::Exchange{}, Phase::Compute{}};
  const auto lowered = schedule.lower_exchanges(card());
  ASSERT_TRUE(lowered) << lowered.error();
  // Only the exchange phase is lowered, to a record without epochs and with zero cost.
  EXPECT_EQ(*lowered, (std::vector<LoweredExchangePhase>{LoweredExchangePhase{1, {}, ExchangeCost{}}}));
}

TEST(LowerExchanges, LaterSlotRowsAreDelayedPastTheEarlierHorizon) {
  // Tile 1 sends in the first slot and receives in the second: its program holds both rows,
  // the second re-timed so that its events keep their absolute cycles.
  const Schedule schedule =
      testing::exchange_schedule({transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)});
  const auto lowered = schedule.lower_exchanges(card());
  ASSERT_TRUE(lowered) << lowered.error();
  // All three groups fit into one epoch, because delaying the second slot avoids the need for a
  // second epoch.
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  const LoweredExchangeGroup& first = epoch.groups.at(0);
  ASSERT_EQ(first.source_tile, 1U);
  // The first slot's length is the later of the sender's and the first receiver's last event
  // cycle.
  const std::uint32_t first_slot = std::max(*exchange::plan_event_cycles(first.sender),
                                            *exchange::plan_event_cycles(first.receivers.at(0)));
  for (std::size_t g = 1; g < epoch.groups.size(); ++g) {
    // The second-slot rows start with a delay of exactly the first slot's horizon plus one cycle.
    EXPECT_EQ(epoch.groups[g].sender[1], exchange::delay(first_slot)) << g;
    for (const auto& receiver : epoch.groups[g].receivers) EXPECT_EQ(receiver[1], exchange::delay(first_slot)) << g;
  }
  // Tile 1's own sender row ends within the first slot, its receiver row ends at the horizon.
  EXPECT_EQ(*exchange::plan_event_cycles(epoch.tile_rows.at(1)), epoch.cost.estimated_cycles);
  EXPECT_GT(epoch.cost.estimated_cycles, first_slot);
}

TEST(LowerExchanges, IdleRowForTilesWithoutAProgram) {
  const auto lowered = testing::exchange_schedule({transfer(0, 64, 0, 1)}).lower_exchanges(card());
  ASSERT_TRUE(lowered) << lowered.error();
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  // row_for returns the tile's own composed row when one exists and the shared idle row otherwise,
  // including the card's last tile, 1471.
  EXPECT_EQ(epoch.row_for(1), epoch.tile_rows.at(1));
  const std::vector<std::uint32_t> idle = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(epoch.row_for(2), idle);
  EXPECT_EQ(epoch.row_for(1471), idle);
  // The idle row plans no events, so an idle tile adds no cycles to the epoch.
  EXPECT_EQ(*exchange::plan_event_cycles(idle), 0U);
}

TEST(LowerExchanges, LogsEveryGroupTheComposedProgramsAndTheSummary) {
  // Events at Debug and above are captured while the scope object lives, which covers the whole
  // lowering below.
  log::CapturingSubscriber subscriber(log::Level::Debug);
  const log::ScopedSubscriber scope(subscriber);
  const Schedule schedule =
      testing::exchange_schedule({transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)});
  ASSERT_TRUE(schedule.lower_exchanges(card()));

  const std::pair<const char*, log::Level> events[] = {{"lowered multicast rows", log::Level::Debug},
                                                       {"composed exchange programs", log::Level::Debug},
                                                       {"lowered exchange schedule", log::Level::Info}};
  // Every captured event of these three names must carry the compiler target and its listed level,
  // whatever the count.
  for (const auto& [message, level] : events) {
    for (const auto& event : subscriber.events_named(message)) {
      EXPECT_EQ(event.target, "ovu_compiler") << message;
      EXPECT_EQ(event.level, level) << message;
    }
  }

  const auto rows = subscriber.events_named("lowered multicast rows");
  ASSERT_EQ(rows.size(), 2U);  // point-to-point groups are logged too
  EXPECT_EQ(rows[0].field("source"), "0");
  EXPECT_EQ(rows[0].field("destinations"), "[1, 2]");
  EXPECT_EQ(rows[0].field("destination_addresses"), "[335872, 335872]");  // 0x52000 twice
  // Only prefixes of the second group's rows are checked, so the rest of their encoding can change
  // without breaking the test.
  EXPECT_EQ(rows[1].field("sender").substr(0, 12), "[0x41800003,");
  EXPECT_EQ(rows[1].field("receivers").substr(0, 2), "[[");

  const auto composed = subscriber.events_named("composed exchange programs");
  ASSERT_EQ(composed.size(), 1U);
  EXPECT_EQ(composed[0].field("horizon"), "206");
  EXPECT_EQ(composed[0].field("tile_rows").substr(0, 4), "{0: ");

  const auto summary = subscriber.events_named("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1U);
  // Both groups lower into one phase and one launch.
  EXPECT_EQ(summary[0].field("phases"), "1");
  EXPECT_EQ(summary[0].field("launches"), "1");
}

// The rows of an epoch are kept ascending by tile however they are added, one row per tile.
TEST(TileRows, KeepsOneRowPerTileInTileOrder) {
  // The initializer list holds tile 5 twice; only its first row (0x5) is kept, as the expected
  // sequence shows.
  TileRows rows{{5, {0x5}}, {1, {0x1}}, {5, {0x55}}};
  // emplace reports, through .second, whether the tile was new, like std::map; an existing row for
  // the tile is left unchanged.
  EXPECT_TRUE(rows.emplace(3, {0x3}).second);
  EXPECT_FALSE(rows.emplace(1, {0x11}).second);
  rows.append(9, {0x9});
  rows.append(7, {0x7});  // out of order: placed by search
  rows.append(9, {0x99});  // a second row for a tile changes nothing
  std::vector<std::pair<std::uint16_t, std::uint32_t>> seen;
  for (const auto& [tile, words] : rows) seen.emplace_back(tile, words[0]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 0x1}, {3, 0x3}, {5, 0x5}, {7, 0x7}, {9, 0x9}}));
  // Lookups act like an ordered map keyed by tile: lower_bound gives the next tile up, find and
  // contains miss absent tiles, and at throws std::out_of_range.
  EXPECT_EQ(rows.lower_bound(4)->first, 5);
  EXPECT_EQ(rows.find(4), rows.end());
  EXPECT_FALSE(rows.contains(10));
  EXPECT_THROW((void)rows.at(2), std::out_of_range);
  // at returns a modifiable row, so a tile's words can be replaced in place.
  rows.at(3) = {0x3, 0x33};
  EXPECT_EQ(rows.at(3), (std::vector<std::uint32_t>{0x3, 0x33}));
}

TEST(LowerExchanges, DebugFormNamesEveryField) {
  const auto lowered = testing::exchange_schedule({transfer(0, 64, 0, 1)}).lower_exchanges(card());
  ASSERT_TRUE(lowered) << lowered.error();
  std::ostringstream os;
  os << lowered->at(0);
  const std::string text = os.str();
  // Only substrings are searched, so the printed form may hold more fields; 16 payload words is
  // the single 64-byte transfer divided into 4-byte words.
  for (const char* part : {"LoweredExchangePhase { phase: 0", "LoweredExchangeEpoch { groups: [LoweredExchangeGroup {",
                           "addressing: Absolute", "sender: [0x41800003, 0x40A0008B, 0x79EC4001",
                           "tile_rows: {0: [0x41800003", "ExchangeCost { launches: 1, estimated_cycles: 186, "
                                                        "payload_words: 16 }"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

}  // namespace
}  // namespace ovu
