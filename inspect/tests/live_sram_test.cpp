/*
 * Tests `live_sram`, which gives, per tile, the live SRAM byte count at each phase where it
 * changes, plus its peak. `one_tile` and `region` build single-tile schedules of home regions, and
 * a table of cases checks lifetimes, aliases, overlaps and resident regions. Another test replays
 * each tile's change list against a byte-by-byte count on the small plan. The last two cover a
 * schedule with no phases and a tile beyond the tile count.
 */
#include "ovu/inspect/live_sram.hpp"

#include <gtest/gtest.h>

#include "ovu/testing/verified.hpp"
#include "plan_fixture.hpp"

namespace ovu::inspect {
namespace {

// Each phase is a compute phase with no commands and an op id equal to its index, so only the
// phase count affects the live bytes.
Schedule one_tile(std::uint64_t phases, std::vector<Allocation> allocations) {
  Schedule s;
  s.tile_count = 1;
  for (std::uint64_t p = 0; p < phases; ++p) s.phases.push_back(Phase::Compute{OpId{p}, {}});
  s.allocations = std::move(allocations);
  return s;
}

// The address doubles as the tensor id, on tile 0. `until` is exclusive: region(…, 0, 2) is live
// in phases 0 and 1.
Allocation region(std::uint32_t address, std::uint32_t size, std::uint64_t from, std::uint64_t until) {
  return Allocation{TensorId{address}, 0, address, size, from, until, AllocationKind::home()};
}

// Phase 0 always appears in `changes`, even at 0 bytes; later phases appear only when the count
// differs. In the first case, phase 1 has 64+32=96 live bytes, and phase 2 has 32 because the
// first region ends there.
struct LiveCase {
  const char* name;
  std::uint64_t phases;
  std::vector<Allocation> allocations;
  std::vector<LiveSramChange> changes;
  std::uint64_t peak;
};

TEST(LiveSram, FollowsLifetimesAndCountsSharedBytesOnce) {
  const std::vector<LiveCase> cases = {
      {"storage reused after its lifetime ends",
       4,
       {region(0x60000, 64, 0, 2), region(0x60100, 32, 1, 3)},
       {{0, 64}, {1, 96}, {2, 32}, {3, 0}},
       96},
      {"an alias inside a live region adds nothing",
       2,
       {region(0x60000, 128, 0, 2), region(0x60040, 32, 0, 1)},
       {{0, 128}},
       128},
      {"partly overlapping regions count their union",
       1,
       {region(0x60000, 128, 0, 1), region(0x60040, 128, 0, 1)},
       {{0, 192}},
       192},
      {"a resident region stays live to the end",
       3,
       {region(0x60000, 16, 1, RESIDENT)},
       {{0, 0}, {1, 16}},
       16},
      {"empty lifetimes, regions after the last phase and empty regions are never live",
       2,
       {region(0x60000, 16, 1, 1), region(0x60100, 16, 2, 5), region(0x60200, 0, 0, 2)},
       {{0, 0}},
       0},
      {"a change back to an earlier value is still recorded",
       3,
       {region(0x60000, 64, 0, 1), region(0x60000, 64, 2, 3)},
       {{0, 64}, {1, 0}, {2, 64}},
       64},
  };
  for (const LiveCase& c : cases) {
    const Schedule s = one_tile(c.phases, c.allocations);
    const auto live = live_sram(s);
    ASSERT_TRUE(live) << c.name << ": " << live.error();
    ASSERT_EQ(live->size(), 1U) << c.name;
    EXPECT_EQ(live->at(0).changes, c.changes) << c.name;
    EXPECT_EQ(live->at(0).peak_bytes, c.peak) << c.name;
  }
}

TEST(LiveSram, AgreesWithAByteCountOnEveryTileAndPhase) {
  const Schedule s = test::small_plan();
  ASSERT_EQ(testing::verification_failures(s), "");
  const auto live = live_sram(s);
  ASSERT_TRUE(live) << live.error();
  ASSERT_EQ(live->size(), s.tile_count);
  for (std::uint16_t tile = 0; tile < s.tile_count; ++tile) {
    std::uint64_t bytes = 0;
    std::size_t next = 0;
    for (std::uint64_t p = 0; p < s.phases.size(); ++p) {
      const auto& changes = live->at(tile).changes;
      // A phase without a recorded change keeps the last recorded count.
      if (next < changes.size() && changes[next].phase == p) bytes = changes[next++].bytes;
      EXPECT_EQ(bytes, test::live_bytes_brute_force(s, tile, p)) << "tile " << tile << " phase " << p;
    }
  }
}

TEST(LiveSram, ASchedulesWithoutPhasesHasNoChanges) {
  Schedule s = one_tile(0, {region(0x60000, 16, 0, 1)});
  const auto live = live_sram(s);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->at(0), TileLiveSram{});
}

TEST(LiveSram, RefusesAnAllocationBeyondTheTileCount) {
  Schedule s = one_tile(1, {region(0x60000, 16, 0, 1)});
  s.allocations.push_back(Allocation{TensorId{9}, 1, 0x60000, 16, 0, 1, AllocationKind::home()});
  const auto live = live_sram(s);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error(), CompileError::graph("allocation 1 is on tile 1, beyond the schedule's 1 tiles"));
}

}  // namespace
}  // namespace ovu::inspect
