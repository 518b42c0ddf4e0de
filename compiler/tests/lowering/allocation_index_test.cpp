/*
 * Checks how AllocationIndex groups a schedule's allocations by tensor and tile and picks an
 * address for each use: a home region, the staging buffer an exchange writes into, the copy a
 * compute phase reads, and the copy an exchange sends from. It also checks which tensor-tile pairs
 * count as available and when two exchange groups conflict. Each case builds a small allocation
 * list with the two helpers below, indexes it and reads addresses back.
 */
#include "ovu/lowering/allocation_index.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ovu/testing/exchange_schedule.hpp"

namespace ovu {
namespace {

constexpr TensorId T0{0};

// A 64-unit home region of tensor 0, live from 0 until RESIDENT unless told otherwise.
Allocation home(std::uint16_t tile, std::uint32_t address, std::uint64_t from = 0, std::uint64_t until = RESIDENT) {
  return Allocation{T0, tile, address, 64, from, until, AllocationKind::home()};
}

// A 64-unit staging region of tensor 0 for the exchange of the given phase, live from `from` until
// `until`.
Allocation staging(std::uint16_t tile, std::uint32_t address, std::uint64_t phase, std::uint64_t from,
                   std::uint64_t until) {
  return Allocation{T0, tile, address, 64, from, until, AllocationKind::exchange_staging(phase)};
}

TEST(AllocationIndex, ResolvesTheReferenceScheduleByTensorAndTile) {
  const Schedule schedule = testing::exchange_schedule({Transfer{0, 1, T0, 64}});
  const AllocationIndex index(schedule.allocations);
  // The single transfer from tile 0 to tile 1 gives tile 0 a home region and tile 1 a phase-0
  // staging region.
  EXPECT_EQ(index.home_address(T0, 0), 0x62000U);
  EXPECT_EQ(index.exchange_destination_address(T0, 1, 0), 0x52000U);
  EXPECT_EQ(index.at(T0, 0).size(), 1U);
  // An unknown tile or tensor gives an empty list, not an error.
  EXPECT_TRUE(index.at(T0, 5).empty());
  EXPECT_TRUE(index.at(TensorId{1}, 0).empty());

  // Tile 1 holds only a staging copy, so asking for its home fails with a memory error naming
  // tensor and tile.
  const auto missing = index.home_address(T0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CompileError::memory("missing home allocation for tensor 0 on tile 1"));
}

TEST(AllocationIndex, KeepsScheduleOrderWithinOnePair) {
  const std::vector<Allocation> allocations = {home(3, 0x60000), staging(3, 0x50000, 0, 0, 1), home(3, 0x61000)};
  const AllocationIndex index(allocations);
  ASSERT_EQ(index.at(T0, 3).size(), 3U);
  // Entries point into the vector passed in, so that vector has to outlive the index.
  EXPECT_EQ(index.at(T0, 3)[1], &allocations[1]);
  EXPECT_EQ(index.home_address(T0, 3), 0x60000U);  // the first home region wins
}

TEST(AllocationIndex, ComputeInputsReadTheStagedCopyOnlyInTheFollowingPhases) {
  struct Case {
    std::uint64_t phase;
    bool with_home;
    std::optional<std::uint32_t> address;
  };
  // A phase-0 staging buffer lives in [0, 1): compute phase 1 reads it, phases 0 and 2 do not.
  const Case cases[] = {
      {1, true, 0x52000}, {1, false, 0x52000}, {0, true, 0x62000},
      {2, true, 0x62000}, {0, false, std::nullopt}, {2, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh list per case: the staging copy on tile 1, plus a home region when with_home is set.
    std::vector<Allocation> allocations = {staging(1, 0x52000, 0, 0, 1)};
    if (c.with_home) allocations.push_back(home(1, 0x62000));
    const AllocationIndex index(allocations);
    // Outside phase 1 the lookup falls back to home, and fails when there is none.
    const auto address = index.compute_input_address(T0, 1, c.phase);
    if (c.address) {
      EXPECT_EQ(address, *c.address) << "phase " << c.phase;
    } else {
      ASSERT_FALSE(address) << "phase " << c.phase;
      EXPECT_EQ(address.error(), CompileError::memory("missing home allocation for tensor 0 on tile 1"));
    }
  }
}

TEST(AllocationIndex, ExchangeSourcesFollowTheRoleOfTheTile) {
  struct Case {
    std::string name;
    std::vector<Allocation> allocations;
    bool staged_before_phase;  // the pair is in the phase's availability set
    std::uint32_t expected;
  };
  const std::uint64_t phase = 2;
  // Preference shown by the cases: an earlier-phase copy that is still live and whose pair is
  // available; otherwise home; otherwise, on a relay tile, its buffer for this phase. A copy whose
  // lifetime ends at this phase is skipped even when available.
  const std::vector<Case> cases = {
      {"home and a live copy from an earlier phase: the copy",
       {home(1, 0x62000), staging(1, 0x51000, 0, 0, 3)}, true, 0x51000},
      {"relay without home: its buffer of this phase", {staging(1, 0x50400, phase, 2, 3)}, false, 0x50400},
      {"home and a buffer of this phase: home", {staging(1, 0x50400, phase, 2, 3), home(1, 0x62000)}, false, 0x62000},
      {"available copy and this phase's buffer: the earlier copy",
       {staging(1, 0x50400, phase, 2, 3), staging(1, 0x51000, 0, 0, 3)}, true, 0x51000},
      {"unavailable relay prefers this phase's buffer over a stale-looking copy",
       {staging(1, 0x51000, 0, 0, 3), staging(1, 0x50400, phase, 2, 3)}, false, 0x50400},
      {"expired earlier copy is skipped", {staging(1, 0x51000, 0, 0, 2), home(1, 0x62000)}, true, 0x62000},
  };
  for (const Case& c : cases) {
    const AllocationIndex index(c.allocations);
    TensorTileSet available;
    if (c.staged_before_phase) available.insert(TensorTile{T0, 1});
    EXPECT_EQ(index.exchange_source_address(T0, 1, phase, available), c.expected) << c.name;
  }
}

TEST(AllocationIndex, MissingExchangeRegionsNameTensorAndTile) {
  const std::vector<Allocation> allocations = {staging(4, 0x50000, 1, 1, 2)};
  const AllocationIndex index(allocations);
  // Tile 2 has no allocation at all, so no source exists.
  const auto source = index.exchange_source_address(T0, 2, 0, {});
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), CompileError::memory("missing source allocation for tensor 0 on tile 2"));
  // A staging buffer of another phase does not receive this phase's data.
  const auto destination = index.exchange_destination_address(T0, 4, 0);
  ASSERT_FALSE(destination);
  EXPECT_EQ(destination.error(), CompileError::memory("missing staging allocation for tensor 0 on tile 4"));
}

TEST(AllocationIndex, HomeMakesALocationAvailableWhateverItsLifetime) {
  const std::vector<Allocation> allocations = {home(1, 0x62000, 5, 6), staging(2, 0x50000, 0, 0, 1)};
  const AllocationIndex index(allocations);
  // location_available takes no phase. A home region makes its pair available whatever its
  // lifetime, while a staging-only pair is available only when it is in the given set.
  EXPECT_TRUE(index.location_available({}, T0, 1));
  EXPECT_FALSE(index.location_available({}, T0, 2));
  EXPECT_TRUE(index.location_available({TensorTile{T0, 2}}, T0, 2));
}

TEST(ExchangeGroupsConflict, GroupsConflictExactlyWhenTheyShareATile) {
  struct Case {
    std::uint16_t left_source;
    std::vector<std::uint16_t> left;
    std::uint16_t right_source;
    std::vector<std::uint16_t> right;
    bool conflict;
  };
  // Each group is a source tile and its destinations. The cases cover a shared source, one group's
  // source being the other's destination in either direction, a shared destination, and disjoint
  // groups including empty destination lists.
  const Case cases[] = {
      {0, {1, 2}, 3, {4}, false}, {0, {1}, 1, {2}, true},  {0, {1}, 2, {1}, true},
      {0, {1}, 0, {2}, true},     {2, {1}, 0, {2}, true},  {0, {5, 9}, 1, {7, 9}, true},
      {0, {}, 1, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_groups_conflict(c.left_source, c.left, c.right_source, c.right), c.conflict)
        << c.left_source << " vs " << c.right_source;
    // Swapped arguments must give the same answer.
    EXPECT_EQ(exchange_groups_conflict(c.right_source, c.right, c.left_source, c.left), c.conflict);
  }
}

}  // namespace
}  // namespace ovu
