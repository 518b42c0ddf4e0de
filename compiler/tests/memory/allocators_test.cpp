/*
 * Example tests pinning exact addresses and error texts for the allocators: find_free_region
 * searches a window for an aligned gap among allocations live on one tile,
 * find_free_region_in_arenas tries arenas in list order, the allocate_from_occupied pair search an
 * OccupancyList and insert the chosen interval, and the last two helpers build merged per-tile
 * lists and normalise them. The tests check half-open bounds, both placements, unmerged or
 * unsorted lists, the top of the 32-bit address space, and that failed calls leave the list
 * untouched. `live` and `window` build the inputs with short defaults.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "ovu/memory/allocators.hpp"

namespace ovu {
namespace {

// Used as an exclusive limit, so the byte at 0xFFFFFFFF itself is never allocatable.
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The tensor id reuses the address, so allocations at distinct addresses get distinct ids; by
// default the allocation is live from phase 0 to RESIDENT.
Allocation live(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::uint64_t live_from = 0,
                std::uint64_t live_until = RESIDENT) {
  return {.tensor = TensorId{address},
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = live_from,
          .live_until = live_until,
          .kind = AllocationKind::home()};
}

MemoryConstraint window(std::uint32_t base, std::uint32_t limit, std::uint32_t alignment,
                        MemoryPlacement placement = MemoryPlacement::Low) {
  return {.base = base, .limit = limit, .alignment = alignment, .placement = placement};
}

// find_free_region --------------------------------------------------------------------------

TEST(FindFreeRegion, RejectsInvalidRequests) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::uint64_t live_from;
    std::uint64_t live_until;
    MemoryConstraint constraint;
  };
  // Each row breaks exactly one rule, and all must yield the same error: zero size, an empty or
  // reversed lifetime, an alignment that is zero or not a power of two, a size of 0x101 in a
  // 0x100-byte window, and an empty or reversed window.
  const std::vector<Case> cases = {
      {"size 0", 0, 0, 1, window(0x100, 0x200, 16)},
      {"empty lifetime", 16, 3, 3, window(0x100, 0x200, 16)},
      {"reversed lifetime", 16, 4, 3, window(0x100, 0x200, 16)},
      {"alignment 24", 16, 0, 1, window(0x100, 0x200, 24)},
      {"alignment 0", 16, 0, 1, window(0x100, 0x200, 0)},
      {"window smaller than size", 0x101, 0, 1, window(0x100, 0x200, 16)},
      {"empty window", 16, 0, 1, window(0x200, 0x200, 16)},
      {"reversed window", 16, 0, 1, window(0x300, 0x200, 16)},
  };
  for (const Case& c : cases) {
    const Result<std::uint32_t> address =
        find_free_region({}, 0, c.size, c.live_from, c.live_until, c.constraint);
    // The streamed message is built only when the assertion fails, that is when a value exists, so
    // *address is safe to read there.
    ASSERT_FALSE(address.has_value()) << c.name << " gave " << *address;
    EXPECT_EQ(address.error(), CompileError::memory("invalid allocation constraint")) << c.name;
  }
}

TEST(FindFreeRegion, TouchingAllocationsLeaveNoGapBetweenThem) {
  const std::vector<Allocation> allocations = {live(0, 0x100, 0x40), live(0, 0x140, 0x40)};
  // The two allocations fill 0x100..0x180 exactly, with no byte between them, so the first
  // 16-aligned fit is at their shared end.
  EXPECT_EQ(find_free_region(allocations, 0, 16, 0, 1, window(0x100, 0x200, 16)), 0x180u);
}

TEST(FindFreeRegion, PlacementPicksTheLowestOrHighestAlignedFit) {
  // Free: [0x1000, 0x1010), [0x1030, 0x1070), [0x10f0, 0x1100).
  const std::vector<Allocation> allocations = {live(3, 0x1010, 0x20), live(3, 0x1070, 0x80)};
  // Low: the 16-byte gap at 0x1000 is shorter than 0x18, so the first fit is the 0x40-byte gap at
  // 0x1030.
  EXPECT_EQ(find_free_region(allocations, 3, 0x18, 0, 1, window(0x1000, 0x1100, 8)), 0x1030u);
  // High, 8-aligned: the top gap at 0x10F0 is too small, and in [0x1030, 0x1070) the highest start
  // is 0x1070 - 0x18 = 0x1058, which is already a multiple of 8.
  EXPECT_EQ(find_free_region(allocations, 3, 0x18, 0, 1, window(0x1000, 0x1100, 8, MemoryPlacement::High)),
            0x1058u);
  // High, 32-aligned: 0x1058 rounded down to 32 gives 0x1040, which is still at or above the gap's
  // start of 0x1030.
  EXPECT_EQ(find_free_region(allocations, 3, 0x18, 0, 1, window(0x1000, 0x1100, 32, MemoryPlacement::High)),
            0x1040u);
}

TEST(FindFreeRegion, ExhaustionReportsLiveBytesAndLargestGapInLowerCaseHex) {
  // Free: [0xabc00, 0xabc10) 16, [0xabc30, 0xabc50) 32, [0xabcf0, 0xabd00) 16; an allocation of
  // another tile and a dead one do not count.
  const std::vector<Allocation> allocations = {live(2, 0xABC10, 0x20), live(2, 0xABC50, 0xA0), live(1, 0xABC00, 0x100),
                                               live(2, 0xABC00, 0x100, 0, 1)};
  // Only tile 2's allocations that overlap phases [1, 2) count: 0x20 + 0xA0 = 0xC0 = 192 live
  // bytes, and the largest of the three gaps is 0x20 = 32 bytes, below the 64 requested.
  const Result<std::uint32_t> address = find_free_region(allocations, 2, 0x40, 1, 2, window(0xABC00, 0xABD00, 16));
  ASSERT_FALSE(address.has_value());
  // to_string adds the "SRAM allocation failed: " prefix that text() leaves out.
  EXPECT_EQ(to_string(address.error()),
            "SRAM allocation failed: no 64-byte region for tile 2 in 0xabc00..0xabd00: 192 live bytes, 32-byte "
            "largest gap");
}

TEST(FindFreeRegion, NeverWrapsAtTheTopOfTheAddressSpace) {
  // The allocation's end does not fit 32 bits; it occupies everything up to the top.
  const std::vector<Allocation> allocations = {live(0, 0xFFFFFFF0, 0x100)};
  // With a wrapped end the allocation would seem to cover only 0x0..0xF0; treated as reaching the
  // top, it leaves the highest 16-aligned fit at 0xFFFFFFF0 - 0x10 = 0xFFFFFFE0.
  EXPECT_EQ(find_free_region(allocations, 0, 16, 0, 1, window(0xFFFFFF00, U32_MAX, 16, MemoryPlacement::High)),
            0xFFFFFFE0u);
  // Rounding the only free address up to the alignment leaves 32 bits: no fit, not a wrapped address.
  const Result<std::uint32_t> address = find_free_region({}, 0, 1, 0, 1, window(0xFFFFFFF1, U32_MAX, 16));
  ASSERT_FALSE(address.has_value());
  // The largest gap is the whole window, 0xFFFFFFFF - 0xFFFFFFF1 = 14 bytes; it is reported even
  // though no aligned start exists inside it.
  EXPECT_EQ(address.error().text(),
            "no 1-byte region for tile 0 in 0xfffffff1..0xffffffff: 0 live bytes, 14-byte largest gap");
}

// find_free_region_in_arenas ----------------------------------------------------------------

TEST(FindFreeRegionInArenas, ReportsMissingAndInvalidArenas) {
  // An empty arena list and an arena with base equal to limit give different messages.
  const Result<std::uint32_t> none = find_free_region_in_arenas({}, 0, 16, 0, 1, {}, 16, MemoryPlacement::Low);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), CompileError::memory("allocation requires an SRAM arena"));

  const Result<std::uint32_t> empty =
      find_free_region_in_arenas({}, 0, 16, 0, 1, {{.base = 0x100, .limit = 0x100}}, 16, MemoryPlacement::Low);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), CompileError::memory("invalid SRAM arena allocation"));
}

TEST(FindFreeRegionInArenas, TriesArenasInListOrder) {
  // The first arena is completely taken and the second has only 0x1000..0x1010 taken, so both
  // placements must fall through to the second arena.
  const std::vector<MemoryArena> arenas = {{.base = 0x2000, .limit = 0x2040}, {.base = 0x1000, .limit = 0x1100}};
  const std::vector<Allocation> allocations = {live(0, 0x2000, 0x40), live(0, 0x1000, 0x10)};
  // Low: the first 16-aligned free start after 0x1010 is 0x1010 itself; High: 0x1100 - 0x40 =
  // 0x10C0.
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x40, 0, 1, arenas, 16, MemoryPlacement::Low), 0x1010u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x40, 0, 1, arenas, 16, MemoryPlacement::High), 0x10C0u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x40, 0, 1, {arenas[0]}, 16, MemoryPlacement::Low)
                .error()
                .text(),
            "no arena can hold a 64-byte SRAM allocation");
  // Once the first arena's allocation is dead, that arena is used again.
  EXPECT_EQ(find_free_region_in_arenas({live(0, 0x2000, 0x40, 0, 1)}, 0, 0x40, 1, 2, arenas, 16,
                                       MemoryPlacement::Low),
            0x2000u);
}

// allocate_from_occupied --------------------------------------------------------------------

TEST(AllocateFromOccupied, InsertsBeforeTheFirstIntervalNotStartingBelowTheAddress) {
  OccupancyList occupied = {{0x100, 0x140}, {0x180, 0x200}};
  // 0x140..0x180 is exactly 0x40 bytes, so Low fills it, and the new interval is inserted before
  // {0x180, 0x200}.
  EXPECT_EQ(allocate_from_occupied(occupied, 0x40, window(0x100, 0x300, 16)), 0x140u);
  EXPECT_EQ(occupied, (OccupancyList{{0x100, 0x140}, {0x140, 0x180}, {0x180, 0x200}}));  // not re-merged
  // High takes 0x300 - 0x40 = 0x2C0, which starts above every interval, so it is appended.
  EXPECT_EQ(allocate_from_occupied(occupied, 0x40, window(0x100, 0x300, 16, MemoryPlacement::High)), 0x2C0u);
  EXPECT_EQ(occupied, (OccupancyList{{0x100, 0x140}, {0x140, 0x180}, {0x180, 0x200}, {0x2C0, 0x300}}));
  // The touching intervals left above act as one occupied range.
  EXPECT_EQ(allocate_from_occupied(occupied, 0x10, window(0x100, 0x300, 16)), 0x200u);
}

TEST(AllocateFromOccupied, FailuresLeaveTheListUnchanged) {
  const OccupancyList original = {{0x100, 0x140}, {0x150, 0x200}};
  OccupancyList occupied = original;

  // The only free bytes in the window are the 16 at 0x140..0x150, too few for 0x20.
  const Result<std::uint32_t> full = allocate_from_occupied(occupied, 0x20, window(0x100, 0x200, 16));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), CompileError::memory("no 32-byte region in SRAM arena"));
  EXPECT_EQ(occupied, original);

  // The request of 0x400 bytes exceeds the 0x200-byte window, whatever the placement; only the
  // unchanged list is checked, not the message.
  const Result<std::uint32_t> high = allocate_from_occupied(occupied, 0x400, window(0, 0x200, 16, MemoryPlacement::High));
  ASSERT_FALSE(high.has_value());
  EXPECT_EQ(occupied, original);

  // A non-power-of-two alignment has its own message, distinct from the exhaustion case above.
  const Result<std::uint32_t> misaligned = allocate_from_occupied(occupied, 0x10, window(0x100, 0x300, 24));
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error(), CompileError::memory("SRAM alignment 24 is not a power of two"));
  EXPECT_EQ(occupied, original);
}

TEST(AllocateFromOccupied, TreatsAnUnmergedListAsTheUnionOfItsIntervals) {
  struct Case {
    const char* name;
    OccupancyList occupied;
    std::uint32_t size;
    MemoryConstraint constraint;
    std::optional<std::uint32_t> expected;
    OccupancyList after;
  };
  // Rows with a nullopt expected value leave `after` empty; the loop then compares against the
  // input list instead. In "unsorted list" the union leaves [0x180, 0x200) free, exactly 0x80
  // bytes, and insertion stops at the first interval, 0x200, because its start is not below 0x180,
  // so the new interval lands in front.
  const std::vector<Case> cases = {
      // The later, shorter interval must not hide the longer one that starts before it.
      {"high below a long interval",
       {{0x100, 0x400}, {0x180, 0x200}},
       0x40,
       window(0x80, 0x400, 16, MemoryPlacement::High),
       0xC0,
       {{0xC0, 0x100}, {0x100, 0x400}, {0x180, 0x200}}},
      {"high with no room beside a long interval",
       {{0x100, 0x400}, {0x180, 0x200}},
       0x40,
       window(0x100, 0x400, 16, MemoryPlacement::High),
       std::nullopt,
       {}},
      {"low after a long interval",
       {{0x100, 0x400}, {0x180, 0x200}},
       0x40,
       window(0x100, 0x500, 16),
       0x400,
       {{0x100, 0x400}, {0x180, 0x200}, {0x400, 0x440}}},
      {"overlapping chain",
       {{0x100, 0x180}, {0x140, 0x200}, {0x1F0, 0x240}},
       0x20,
       window(0x100, 0x300, 16, MemoryPlacement::High),
       0x2E0,
       {{0x100, 0x180}, {0x140, 0x200}, {0x1F0, 0x240}, {0x2E0, 0x300}}},
      {"overlapping chain low",
       {{0x100, 0x180}, {0x140, 0x200}, {0x1F0, 0x240}},
       0x20,
       window(0x100, 0x300, 16),
       0x240,
       {{0x100, 0x180}, {0x140, 0x200}, {0x1F0, 0x240}, {0x240, 0x260}}},
      {"empty interval occupies nothing",
       {{0x100, 0x100}, {0x140, 0x180}},
       0x40,
       window(0x100, 0x200, 16),
       0x100,
       {{0x100, 0x140}, {0x100, 0x100}, {0x140, 0x180}}},
      // Not sorted by start: searched as a sorted union, inserted by the same rule.
      {"unsorted list",
       {{0x200, 0x300}, {0x100, 0x180}},
       0x80,
       window(0x100, 0x400, 16),
       0x180,
       {{0x180, 0x200}, {0x200, 0x300}, {0x100, 0x180}}},
      // Intervals outside the window never widen it.
      {"low with interval past the limit",
       {{0x500, 0x600}},
       0xC0,
       window(0x100, 0x180, 16),
       std::nullopt,
       {}},
      {"high with interval below the base",
       {{0x0, 0x20}},
       0x180,
       window(0x100, 0x200, 16, MemoryPlacement::High),
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    OccupancyList occupied = c.occupied;
    const Result<std::uint32_t> address = allocate_from_occupied(occupied, c.size, c.constraint);
    if (c.expected) {
      ASSERT_TRUE(address.has_value()) << c.name << ": " << address.error();
      EXPECT_EQ(*address, *c.expected) << c.name;
      EXPECT_EQ(occupied, c.after) << c.name;
    } else {
      // *address is read only when the expectation fails, which means the call unexpectedly
      // returned a value.
      EXPECT_FALSE(address.has_value()) << c.name << " gave " << *address;
      EXPECT_EQ(occupied, c.occupied) << c.name;
    }
  }
}

// allocate_from_occupied_arenas -------------------------------------------------------------

TEST(AllocateFromOccupiedArenas, RejectsInvalidRequestsWithoutTouchingTheList) {
  const std::vector<MemoryArena> good = {{.base = 0x100, .limit = 0x200}};
  struct Case {
    const char* name;
    std::uint32_t size;
    std::vector<MemoryArena> arenas;
    std::uint32_t alignment;
  };
  // Any single empty arena rejects the whole request, even after a usable one, and an empty arena
  // list gets the same message here, unlike find_free_region_in_arenas.
  const std::vector<Case> cases = {
      {"size 0", 0, good, 16},
      {"no arenas", 16, {}, 16},
      {"alignment 0", 16, good, 0},
      {"alignment 48", 16, good, 48},
      {"empty second arena", 16, {good[0], {.base = 0x300, .limit = 0x300}}, 16},
  };
  // Copied into each case, so a case that altered the list cannot affect the next one.
  const OccupancyList original = {{0x100, 0x110}};
  for (const Case& c : cases) {
    OccupancyList occupied = original;
    const Result<std::uint32_t> address =
        allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment, MemoryPlacement::Low);
    ASSERT_FALSE(address.has_value()) << c.name;
    EXPECT_EQ(address.error(), CompileError::memory("invalid SRAM arena allocation")) << c.name;
    EXPECT_EQ(occupied, original) << c.name;
  }
}

TEST(AllocateFromOccupiedArenas, HighPlacementFillsTheFirstArenaBeforeTheSecond) {
  const std::vector<MemoryArena> arenas = {{.base = 0x1000, .limit = 0x1100}, {.base = 0x2000, .limit = 0x2100}};
  OccupancyList occupied;
  std::vector<std::uint32_t> addresses;
  for (int i = 0; i < 5; ++i) {
    const Result<std::uint32_t> address =
        allocate_from_occupied_arenas(occupied, 0x40, arenas, 16, MemoryPlacement::High);
    ASSERT_TRUE(address.has_value()) << address.error();
    addresses.push_back(*address);
  }
  // Four 0x40 blocks fill the first 0x100-byte arena from its top downward; only then does the
  // fifth go to the top of the second arena.
  EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0x10C0, 0x1080, 0x1040, 0x1000, 0x20C0}));
  // Each new interval has the lowest start so far within its arena and is inserted before the
  // previous one, so the list stays sorted without any merging.
  EXPECT_EQ(occupied, (OccupancyList{{0x1000, 0x1040}, {0x1040, 0x1080}, {0x1080, 0x10C0}, {0x10C0, 0x1100},
                                     {0x20C0, 0x2100}}));
}

TEST(AllocateFromOccupiedArenas, ExhaustionLeavesTheListUnchanged) {
  const std::vector<MemoryArena> arenas = {{.base = 0x1000, .limit = 0x1040}, {.base = 0x2000, .limit = 0x2040}};
  // The first interval spans both arenas, the second is a shorter one inside it.
  const OccupancyList original = {{0x0FF0, 0x2010}, {0x1000, 0x1010}};
  OccupancyList occupied = original;
  const Result<std::uint32_t> address =
      allocate_from_occupied_arenas(occupied, 0x40, arenas, 16, MemoryPlacement::High);
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error(), CompileError::memory("no arena can hold a 64-byte SRAM allocation"));
  EXPECT_EQ(occupied, original);
  // 0x30 bytes fit exactly in what remains, so High placement can only start at 0x2010.
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x30, arenas, 16, MemoryPlacement::High), 0x2010u);
}

TEST(AllocateFromOccupiedArenas, ReachesTheTopOfTheAddressSpaceWithoutOverflow) {
  OccupancyList occupied;
  const std::vector<MemoryArena> arenas = {{.base = 0xFFFFFF00, .limit = U32_MAX}};
  // With alignment 1, High gives U32_MAX - 0x10 = 0xFFFFFFEF; the interval end is the limit itself
  // and is computed without passing 32 bits.
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x10, arenas, 1, MemoryPlacement::High), 0xFFFFFFEFu);
  EXPECT_EQ(occupied, (OccupancyList{{0xFFFFFFEF, U32_MAX}}));
}

// occupied_intervals_by_tile and merge_occupied_intervals -----------------------------------

TEST(OccupiedIntervalsByTile, CollectsLiveClippedMergedIntervalsPerTile) {
  const std::vector<Allocation> allocations = {
      live(1, 0x180, 0x40, 2, 4),  // touches the next one
      live(1, 0x140, 0x40, 0, 3),
      live(1, 0x300, 0x40, 0, 2),   // dead from phase 2
      live(0, 0x0F0, 0x20),         // clipped at the base
      live(0, 0x1F0, 0x40),         // clipped at the limit
      live(2, 0x250, 0x10),         // outside the window
      live(0, 0xFFFFFFF0, 0x100),   // end past 32 bits, outside the window
  };
  // Four tiles, lifetime [2, RESIDENT), window [0x100, 0x200); there is one list per tile, and
  // tile 3, which has no allocations, still gets an empty list.
  const Result<std::vector<OccupancyList>> lists = occupied_intervals_by_tile(allocations, 4, 2, RESIDENT, 0x100, 0x200);
  ASSERT_TRUE(lists.has_value()) << lists.error();
  // Tile 0 is clipped to [0x100, 0x110) and [0x1F0, 0x200); tile 1's [0x140, 0x180) is live at
  // phase 2 and touches [0x180, 0x1C0), so the two merge; tile 2 lies outside the window.
  EXPECT_EQ(*lists, (std::vector<OccupancyList>{{{0x100, 0x110}, {0x1F0, 0x200}}, {{0x140, 0x1C0}}, {}, {}}));
}

TEST(OccupiedIntervalsByTile, RejectsAnAllocationBeyondTheTable) {
  const Result<std::vector<OccupancyList>> lists =
      occupied_intervals_by_tile({live(0, 0x100, 0x10), live(4, 0x100, 0x10, 0, 1)}, 4, 5, 6, 0, 0x1000);
  ASSERT_FALSE(lists.has_value());
  EXPECT_EQ(lists.error(), CompileError::memory("allocation on tile 4 is outside the occupancy table of 4 tiles"));
}

TEST(MergeOccupiedIntervals, NormalisesEveryList) {
  std::vector<OccupancyList> lists = {
      {{0x140, 0x180}, {0x100, 0x140}, {0x300, 0x310}},  // touching, unsorted
      {{0x100, 0x400}, {0x180, 0x200}, {0x3F0, 0x420}},  // nested and overlapping
      {{0x100, 0x100}, {0x200, 0x1F0}, {0x10, 0x20}},    // empty and reversed intervals occupy nothing
      {},
  };
  // The lists are merged in place: each is sorted, touching or overlapping intervals are joined,
  // and intervals that are empty or reversed are removed.
  merge_occupied_intervals(lists);
  EXPECT_EQ(lists, (std::vector<OccupancyList>{
                       {{0x100, 0x180}, {0x300, 0x310}}, {{0x100, 0x420}}, {{0x10, 0x20}}, {}}));
}

}  // namespace
}  // namespace ovu
