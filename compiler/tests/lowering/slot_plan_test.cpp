/*
 * Checks how one exchange phase's transfers are planned into slots. validate_transfers rejects bad
 * transfers, and group_transfers merges transfers of one source, tensor and size into groups.
 * color_groups colours the conflict graph between groups, and plan_exchange_slots orders the
 * colour classes so that a source sends only once it holds its tensor. Two plain references,
 * reference_colors and reference_slots, spell out the intended rules, and randomised trials with
 * fixed seeds compare the real functions against them. StagingAvailability gives the set of staged
 * copies that earlier exchange phases leave live, and planning accepts that set as extra sources.
 */
#include "lowering/slot_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "ovu/testing/exchange_schedule.hpp"
#include "ovu/compile.hpp"
#include "ovu/random.hpp"

namespace ovu::lowering {
namespace {

Transfer transfer(std::uint64_t tensor, std::uint32_t bytes, std::uint16_t source, std::uint16_t destination) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

// The phase must index an exchange phase, since its transfers are read through exchange(). The
// default empty staged set means only home allocations can serve as sources.
Result<PhaseSlots> plan(const Schedule& schedule, std::uint64_t phase = 0, const TensorTileSet& staged = {}) {
  const AllocationIndex index(schedule.allocations);
  return plan_exchange_slots(phase, schedule.phases[phase].exchange()->transfers, index, staged);
}

// Slots written as source tiles, for compact expectations.
std::vector<std::vector<std::uint16_t>> slot_sources(const PhaseSlots& slots) {
  std::vector<std::vector<std::uint16_t>> sources;
  for (const auto& slot : slots.slots) {
    auto& row = sources.emplace_back();
    // Each slot is reduced to its groups' sources in slot order, which is enough to tell groups
    // apart in these cases.
    for (const PendingGroup& group : slot) row.push_back(group.source);
  }
  return sources;
}

TEST(ExchangeTransferCheck, RejectsDegenerateAndRepeatedDeliveries) {
  struct Case {
    std::vector<Transfer> transfers;
    std::optional<std::string> error;
  };
  // Fan-out of one tensor from one source is accepted. A self-transfer, a zero-byte transfer and
  // two sources delivering tensor 5 to tile 3 are each refused as graph errors.
  const std::vector<Case> cases = {
      {{transfer(0, 64, 0, 1), transfer(0, 64, 0, 2)}, std::nullopt},
      {{transfer(0, 64, 0, 1), transfer(1, 64, 2, 2)}, "invalid exchange transfer"},
      {{transfer(0, 0, 0, 1)}, "invalid exchange transfer"},
      {{transfer(5, 64, 0, 3), transfer(5, 128, 1, 3)}, "multiple sends target one tensor region in an epoch"},
      // The first violation in transfer order is reported.
      {{transfer(5, 64, 0, 3), transfer(5, 64, 1, 3), transfer(6, 64, 4, 4)},
       "multiple sends target one tensor region in an epoch"},
  };
  for (const Case& c : cases) {
    // validate_transfers returns a Status: on failure it holds the graph error, and on success
    // error() is only printed as context.
    const Status status = validate_transfers(c.transfers);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), CompileError::graph(*c.error));
    } else {
      EXPECT_TRUE(status) << status.error();
    }
  }
}

TEST(ExchangeGrouping, CoalescesFanOutOfOneTensorAndSize) {
  // Groups come out in order of first appearance; destinations are sorted and merged, so 5, 2 and
  // a repeated 5 become {2, 5}.
  const auto groups = group_transfers({transfer(0, 64, 0, 5), transfer(1, 128, 3, 4), transfer(0, 64, 0, 2),
                                       transfer(0, 128, 0, 7), transfer(0, 64, 0, 5)});
  const std::vector<PendingGroup> expected = {
      {0, TensorId{0}, 64, {2, 5}},
      {3, TensorId{1}, 128, {4}},
      {0, TensorId{0}, 128, {7}},  // a different size stays its own group
  };
  EXPECT_EQ(groups, expected);
}

TEST(ExchangeColoring, FollowsSaturationDegreeAndSourceTieBreaks) {
  struct Case {
    std::string name;
    std::vector<Transfer> transfers;
    std::vector<std::uint32_t> colors;
  };
  std::vector<Transfer> ring;
  for (std::uint16_t t = 0; t < 16; ++t) ring.push_back(transfer(t, 4, t, (t + 1) % 16));
  std::vector<Transfer> all_to_all;
  for (std::uint16_t t = 0; t < 8; ++t) {
    for (std::uint16_t d = 0; d < 8; ++d) {
      if (d != t) all_to_all.push_back(transfer(t, 4, t, d));
    }
  }
  // Tile roles: group 2 (1→2) conflicts with both others and has the highest degree, so it takes
  // colour 0, while the disjoint groups 0 and 1 share colour 1. Ring: the 16 neighbours alternate
  // between two colours. All to all: every pair of groups conflicts, so each of the 8 takes its
  // own colour, smaller sources first.
  const std::vector<Case> cases = {
      {"tile roles", {transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)}, {1, 1, 0}},
      {"ring", ring, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {"all to all", all_to_all, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"disjoint", {transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)}, {0, 0}},
      // Equal keys (same source and tensor, different sizes): the higher group index goes first.
      {"equal keys", {transfer(0, 64, 0, 1), transfer(0, 128, 0, 2)}, {1, 0}},
  };
  for (const Case& c : cases) {
    const auto groups = group_transfers(c.transfers);
    // The colours are indexed by group, in the order group_transfers returned them.
    EXPECT_EQ(color_groups(groups), c.colors) << c.name;
  }
}

// The documented all-pairs conflict graph and full-scan colouring, kept literal as the reference.
std::vector<std::uint32_t> reference_colors(const std::vector<PendingGroup>& groups) {
  const std::size_t n = groups.size();
  // Adjacency is built over all ordered pairs, so each conflict appears in both lists, and a
  // list's size is the group's degree.
  std::vector<std::vector<std::uint32_t>> adjacency(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t j = 0; j < n; ++j) {
      if (i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations, groups[j].source,
                                             groups[j].destinations)) {
        adjacency[i].push_back(j);
      }
    }
  }
  std::vector<std::optional<std::uint32_t>> colors(n);
  // Each step colours one uncoloured group, so n steps colour every group once.
  for (std::size_t step = 0; step < n; ++step) {
    std::optional<std::uint32_t> best;
    // The default key is never compared on its own, because the first uncoloured group is always
    // taken through !best.
    std::tuple<std::size_t, std::size_t, int, std::int64_t> best_key{};
    for (std::uint32_t i = 0; i < n; ++i) {
      if (colors[i]) continue;
      std::set<std::uint32_t> seen;
      for (std::uint32_t j : adjacency[i]) {
        if (colors[j]) seen.insert(*colors[j]);
      }
      // Groups are ranked by saturation (distinct colours among coloured neighbours), then by
      // degree, then by smaller source and then by smaller tensor; negating the last two lets a
      // larger tuple mean a smaller id.
      const std::tuple<std::size_t, std::size_t, int, std::int64_t> key{
          seen.size(), adjacency[i].size(), -static_cast<int>(groups[i].source),
          -static_cast<std::int64_t>(groups[i].tensor.value)};
      // With >=, a later group whose key is fully equal replaces the earlier one, which is the
      // source of the higher-index-first tie break.
      if (!best || key >= best_key) {
        best = i;
        best_key = key;
      }
    }
    std::set<std::uint32_t> used;
    for (std::uint32_t j : adjacency[*best]) {
      if (colors[j]) used.insert(*colors[j]);
    }
    // The chosen group takes the smallest colour that none of its coloured neighbours holds.
    std::uint32_t color = 0;
    while (used.contains(color)) ++color;
    colors[*best] = color;
  }
  std::vector<std::uint32_t> result;
  for (const auto& color : colors) result.push_back(*color);
  return result;
}

TEST(ExchangeColoring, CliqueColoringMatchesTheAllPairsDefinition) {
  // Fixed seeds keep every trial reproducible, so a reported trial number can be replayed.
  std::mt19937_64 rng(0x5EED);
  // Few tiles and few tensors so that conflicts, equal keys, same-source groups and groups on
  // the same tiles (in either direction) are common; the widest case mixes in fan-out.
  const struct {
    std::uint64_t tiles;
    std::uint64_t most_transfers;
  } shapes[] = {{12, 40}, {4, 40}, {3, 60}, {24, 120}};
  for (const auto& shape : shapes) {
    for (int trial = 0; trial < 100; ++trial) {
      std::vector<Transfer> transfers;
      const auto count = uniform(rng, 1, shape.most_transfers);
      for (std::uint64_t i = 0; i < count; ++i) {
        const auto source = static_cast<std::uint16_t>(uniform(rng, 0, shape.tiles - 1));
        auto destination = static_cast<std::uint16_t>(uniform(rng, 0, shape.tiles - 1));
        // A drawn self-transfer is moved to the next tile modulo the tile count, so a source never
        // sends to itself.
        if (destination == source) destination = static_cast<std::uint16_t>((destination + 1) % shape.tiles);
        // Tensors 0 to 5 with sizes of 4 or 8 bytes, so one source and tensor often yield two
        // groups.
        transfers.push_back(transfer(uniform(rng, 0, 5), 4 * static_cast<std::uint32_t>(uniform(rng, 1, 2)), source,
                                     destination));
      }
      const auto groups = group_transfers(transfers);
      ASSERT_EQ(color_groups(groups), reference_colors(groups)) << shape.tiles << " tiles, trial " << trial;
    }
  }
}

TEST(ExchangeColoring, ManyGroupsBetweenTwoTilesTakeOneColourEach) {
  // Every group touches tiles 0 and 1: one clique, coloured in tensor order.
  std::vector<Transfer> transfers;
  // With t % 3 == 0 the transfer is 1→0, otherwise 0→1: 1000 groups from tile 1 and 2000 from tile
  // 0, each with its own tensor, so group index equals transfer index.
  for (std::uint64_t t = 0; t < 3000; ++t) transfers.push_back(transfer(t, 4, t % 3 == 0 ? 1 : 0, t % 3 == 0 ? 0 : 1));
  const auto groups = group_transfers(transfers);
  const auto colors = color_groups(groups);
  ASSERT_TRUE(colors.has_value());
  std::vector<std::uint32_t> sorted = *colors;
  std::ranges::sort(sorted);
  // All 3000 groups are in one clique, so the colours are exactly 0 through 2999.
  for (std::uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  // Source 0 comes first (smaller source), in tensor order; then source 1.
  EXPECT_EQ((*colors)[1], 0U);
  EXPECT_EQ((*colors)[2], 1U);
  // Tensor 0 comes from source 1, so it is coloured after all 2000 source-0 groups and takes
  // colour 2000.
  EXPECT_EQ((*colors)[0], 2000U);
}

// The documented slot order, kept literal: from the colour classes in ascending order, take the
// first whose every source holds its tensor (at home or received earlier), or report every
// blocked source of the remaining classes.
Result<std::vector<std::vector<PendingGroup>>> reference_slots(const std::vector<PendingGroup>& groups,
                                                               const std::vector<Allocation>& allocations) {
  const auto colors = reference_colors(groups);
  // Groups are bucketed into colour classes, with each class kept in group-index order.
  std::vector<std::vector<std::uint32_t>> remaining;
  for (std::uint32_t i = 0; i < groups.size(); ++i) {
    if (colors[i] >= remaining.size()) remaining.resize(colors[i] + 1);
    remaining[colors[i]].push_back(i);
  }
  // The set holds (tensor, tile) pairs delivered by slots already placed, and is checked before
  // the home allocations.
  std::set<std::pair<std::uint64_t, std::uint16_t>> available;
  const auto holds = [&](const PendingGroup& group) {
    return available.contains({group.tensor.value, group.source}) ||
           std::ranges::any_of(allocations, [&](const Allocation& a) {
             return a.tensor == group.tensor && a.tile == group.source && a.kind.is_home();
           });
  };
  std::vector<std::vector<PendingGroup>> slots;
  while (!remaining.empty()) {
    // remaining stays in ascending colour order, because erasing keeps order, so find_if picks the
    // lowest ready class.
    const auto ready = std::ranges::find_if(remaining, [&](const std::vector<std::uint32_t>& members) {
      return std::ranges::all_of(members, [&](std::uint32_t g) { return holds(groups[g]); });
    });
    if (ready == remaining.end()) {
      // The message names phase 0, because only phase 0 is planned against this reference.
      std::string text = "exchange phase 0 staging dependencies contain a cycle or missing source: ";
      std::string separator;
      for (const auto& members : remaining) {
        for (std::uint32_t g : members) {
          // Sources that already hold their tensor are left out, so only the blocked ones are
          // listed, in class order and then group order.
          if (holds(groups[g])) continue;
          text += separator + "tensor " + std::to_string(groups[g].tensor.value) + " on tile " +
                  std::to_string(groups[g].source);
          separator = ", ";
        }
      }
      return graph_error(text);
    }
    auto& slot = slots.emplace_back();
    for (std::uint32_t g : *ready) {
      slot.push_back(groups[g]);
      // After a class is placed, each of its destinations counts as holding the tensor for the
      // later slots.
      for (std::uint16_t destination : groups[g].destinations) available.insert({groups[g].tensor.value, destination});
    }
    remaining.erase(ready);
  }
  return slots;
}

TEST(ExchangeSlotOrder, IndexedSlotOrderMatchesTheClassScan) {
  // Few tiles and tensors, and home regions on only some sources, so that relays, chains of
  // relays and unresolvable dependencies all occur.
  std::mt19937_64 rng(0xC0FFEE);
  int planned = 0;
  int blocked = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<Transfer> transfers;
    // Each (tensor, destination) pair is accepted only once; a repeat draw is dropped rather than
    // redrawn.
    std::set<std::pair<std::uint64_t, std::uint16_t>> delivered;
    const auto count = uniform(rng, 1, 16);
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto tensor = uniform(rng, 0, 2);
      const auto source = static_cast<std::uint16_t>(uniform(rng, 0, 7));
      const auto destination = static_cast<std::uint16_t>((source + uniform(rng, 1, 7)) % 8);
      const auto bytes = 4 * static_cast<std::uint32_t>(uniform(rng, 1, 2));
      // One delivery per tensor and tile, as the transfer check demands.
      if (delivered.emplace(tensor, destination).second) transfers.push_back(transfer(tensor, bytes, source, destination));
    }
    Schedule schedule = testing::exchange_schedule(transfers);
    // A source that also receives the tensor usually becomes a relay; any other source rarely
    // lacks it altogether.
    std::erase_if(schedule.allocations, [&](const Allocation& a) {
      if (!a.kind.is_home()) return false;
      return delivered.contains({a.tensor.value, a.tile}) ? uniform(rng, 0, 3) != 0 : uniform(rng, 0, 15) == 0;
    });

    const auto expected = reference_slots(group_transfers(transfers), schedule.allocations);
    const auto slots = plan(schedule);
    if (expected) {
      ++planned;
      ASSERT_TRUE(slots) << "trial " << trial << ": " << slots.error();
      // PendingGroup values are compared, so both the slot order and the order within each slot
      // must match.
      EXPECT_EQ(slots->slots, *expected) << "trial " << trial;
    } else {
      ++blocked;
      ASSERT_FALSE(slots) << "trial " << trial;
      EXPECT_EQ(slots.error(), expected.error()) << "trial " << trial;
    }
  }
  // Both outcomes must actually have been compared.
  EXPECT_GT(planned, 0);
  EXPECT_GT(blocked, 0);
}

TEST(ExchangeSlotOrder, PlacesConflictingRolesInDistinctSlots) {
  struct Case {
    std::string name;
    std::vector<Transfer> transfers;
    std::vector<std::vector<std::uint16_t>> sources;
  };
  std::vector<Transfer> ring;
  for (std::uint16_t t = 0; t < 16; ++t) ring.push_back(transfer(t, 4, t, (t + 1) % 16));
  // These expectations follow the colour order above, except that the two groups of one source
  // (sizes 64 and 128) must take separate slots.
  const std::vector<Case> cases = {
      {"disjoint groups share one slot",
       {transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)},
       {{0, 3}}},
      {"tile roles", {transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)}, {{1}, {0, 2}}},
      {"two sizes from one source", {transfer(0, 64, 0, 1), transfer(0, 128, 0, 2)}, {{0}, {0}}},
      {"ring", ring, {{0, 2, 4, 6, 8, 10, 12, 14}, {1, 3, 5, 7, 9, 11, 13, 15}}},
  };
  for (const Case& c : cases) {
    const auto slots = plan(testing::exchange_schedule(c.transfers));
    ASSERT_TRUE(slots) << c.name << ": " << slots.error();
    EXPECT_EQ(slot_sources(*slots), c.sources) << c.name;
  }
}

TEST(ExchangeSlotOrder, AllTileMatchingFitsOneSlot) {
  std::vector<Transfer> transfers;
  for (std::uint16_t p = 0; p < 736; ++p) transfers.push_back(transfer(p, 4, 2 * p, 2 * p + 1));
  Schedule schedule = testing::exchange_schedule(transfers);
  // Raised so that tiles up to 1471 exist; the 736 pairs (2p → 2p+1) touch each tile once, so no
  // two groups conflict.
  schedule.tile_count = 1472;
  const auto slots = plan(schedule);
  ASSERT_TRUE(slots) << slots.error();
  ASSERT_EQ(slots->slots.size(), 1U);
  EXPECT_EQ(slots->slots[0].size(), 736U);
}

Schedule relay_schedule() {
  // Tile 1 holds no tensor 0 of its own: it receives it from tile 3 and sends it back on.
  Schedule schedule = testing::exchange_schedule({transfer(0, 256, 3, 1), transfer(0, 256, 1, 3)});
  // Every allocation of tensor 0 on tile 1 is removed, its home included, so tile 1 can only send
  // what it receives.
  std::erase_if(schedule.allocations, [](const Allocation& a) { return a.tensor == TensorId{0} && a.tile == 1; });
  // The replacement is a staging buffer for phase 0, so tile 1 can still receive from tile 3.
  schedule.allocations.push_back(Allocation{TensorId{0}, 1, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)});
  return schedule;
}

TEST(ExchangeSlotOrder, RelaySendsOnlyAfterItReceives) {
  const Schedule schedule = relay_schedule();
  const auto& transfers = schedule.phases[0].exchange()->transfers;
  const auto groups = group_transfers(transfers);
  // The colouring alone would let tile 1 go first (smaller source).
  EXPECT_EQ(color_groups(groups), (std::vector<std::uint32_t>{1, 0}));
  const auto slots = plan(schedule);
  ASSERT_TRUE(slots) << slots.error();
  // Slot planning instead puts tile 3's class first, and tile 1's class becomes ready once tile 1
  // has received.
  EXPECT_EQ(slot_sources(*slots), (std::vector<std::vector<std::uint16_t>>{{3}, {1}}));
}

TEST(ExchangeSlotOrder, ReportsEveryBlockedSource) {
  Schedule schedule = testing::exchange_schedule({transfer(0, 64, 1, 2), transfer(0, 64, 2, 1)});
  // With no home copies left, neither source holds tensor 0 and neither can receive it first, so
  // both are blocked.
  std::erase_if(schedule.allocations, [](const Allocation& a) { return a.kind.is_home(); });
  const auto slots = plan(schedule);
  ASSERT_FALSE(slots);
  EXPECT_EQ(slots.error(), CompileError::graph("exchange phase 0 staging dependencies contain a cycle or missing "
                                               "source: tensor 0 on tile 1, tensor 0 on tile 2"));
}

TEST(ExchangeSlotOrder, BlockedListOmitsReadySourcesAndNamesThePhase) {
  // Tensor 1 from tile 5 is ready but conflicts with nothing blocked; it is placed, then the
  // remaining classes stall and only the sources lacking their tensor are listed.
  Schedule schedule = testing::exchange_schedule({transfer(0, 64, 1, 2), transfer(0, 64, 2, 1), transfer(1, 64, 5, 6)});
  std::erase_if(schedule.allocations, [](const Allocation& a) { return a.kind.is_home() && a.tensor == TensorId{0}; });
  // Putting a compute phase first moves the exchange to index 1; the staging kinds are retagged to
  // phase 1 to match.
  schedule.phases.insert(schedule.phases.begin(), Phase::Compute{});
  for (Allocation& a : schedule.allocations) {
    if (a.kind.is_staging()) a.kind = AllocationKind::exchange_staging(1);
  }
  const auto slots = plan(schedule, 1);
  ASSERT_FALSE(slots);
  // Only the text is compared, and it must name phase 1 and leave tile 5 out.
  EXPECT_EQ(slots.error().text(),
            "exchange phase 1 staging dependencies contain a cycle or missing source: tensor 0 on tile 1, tensor 0 "
            "on tile 2");
}

TEST(StagingAvailability, LiveStagedCopyServesTheFollowingPhasesOnly) {
  Schedule schedule;
  schedule.tile_count = 16;
  schedule.phases = {Phase::Exchange{{transfer(0, 64, 0, 1)}}, Phase::Exchange{{transfer(0, 64, 1, 2)}},
                     Phase::Compute{}};
  schedule.allocations = {
      Allocation{TensorId{0}, 0, 0x62000, 64, 0, 2, AllocationKind::home()},
      Allocation{TensorId{0}, 1, 0x52000, 64, 0, 2, AllocationKind::exchange_staging(0)},
      Allocation{TensorId{0}, 2, 0x53000, 64, 1, 2, AllocationKind::exchange_staging(1)},
  };
  // advance_to is called with phases in ascending order, and available() returns the set live at
  // the last phase reached.
  StagingAvailability availability(schedule);
  const TensorTile copy{TensorId{0}, 1};
  ASSERT_TRUE(availability.advance_to(0));
  // At phase 0 the copy on tile 1 is being written by that phase's own exchange, so it cannot
  // serve as a source yet.
  EXPECT_FALSE(availability.available().contains(copy));
  ASSERT_TRUE(availability.advance_to(1));
  EXPECT_TRUE(availability.available().contains(copy));
  const AllocationIndex index(schedule.allocations);
  // The staged set is passed in, so tile 1 can send tensor 0 without a home copy.
  const auto slots = plan_exchange_slots(1, schedule.phases[1].exchange()->transfers, index, availability.available());
  ASSERT_TRUE(slots) << slots.error();
  EXPECT_EQ(slots->slots.size(), 1U);  // the copy on tile 1 is a source
  ASSERT_TRUE(availability.advance_to(2));
  // The allocations end at phase 2, so both copies have expired by then.
  EXPECT_TRUE(availability.available().empty());
  // The copy on tile 2 is written by the last exchange and would start at phase 2 = its end.
}

TEST(StagingAvailability, OverlappingCopiesOfOnePairKeepItAvailableUntilTheLastEnds) {
  Schedule schedule;
  schedule.phases.assign(6, Phase::Compute{});
  // Traced: a copy staged by phase s and live until its end e serves the phases from s + 1 up to e
  // - 1. The first copy serves phases 1 and 2, the second phases 2 to 4, so the pair is available
  // in phases 1 to 4.
  schedule.allocations = {
      Allocation{TensorId{7}, 3, 0x50000, 64, 0, 3, AllocationKind::exchange_staging(0)},
      Allocation{TensorId{7}, 3, 0x51000, 64, 2, 5, AllocationKind::exchange_staging(1)},
  };
  StagingAvailability availability(schedule);
  std::vector<bool> seen;
  // Phase 6 is one past the last of the six phases and must still advance without error.
  for (std::uint64_t p = 0; p <= 6; ++p) {
    ASSERT_TRUE(availability.advance_to(p));
    seen.push_back(availability.available().contains(TensorTile{TensorId{7}, 3}));
  }
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true, true, true, false, false}));
}

}  // namespace
}  // namespace ovu::lowering
