// Randomised checks of the allocators against a brute-force search over every aligned address.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "ovu/memory/allocators.hpp"
#include "ovu/random.hpp"

namespace ovu {
namespace {

// Narrows `uniform`'s 64-bit draw to 32 bits; every caller here passes bounds below 0x700, so the
// cast never truncates.
std::uint32_t uniform32(std::mt19937_64& rng, std::uint32_t low, std::uint32_t high) {
  return static_cast<std::uint32_t>(uniform(rng, low, high));
}

MemoryPlacement random_placement(std::mt19937_64& rng) {
  return uniform(rng, 0, 1) == 0 ? MemoryPlacement::Low : MemoryPlacement::High;
}

// Half-open overlap test, so ranges that only touch do not intersect: [0x100, 0x140) and [0x140,
// 0x180) give 0x140 < 0x140, which is false.
bool intersects(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start, std::uint64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

// Occupied byte ranges as 64-bit bounds, so the oracle itself cannot wrap.
struct Range {
  // Inclusive first occupied byte.
  std::uint64_t start;
  // Exclusive end; kept in 64 bits so that address + size above 2^32 is stored exactly.
  std::uint64_t end;
};

// The lowest or highest aligned address in [base, limit) whose `size` bytes miss every range.
std::optional<std::uint32_t> oracle(const std::vector<Range>& occupied, std::uint32_t base, std::uint32_t limit,
                                    std::uint32_t size, std::uint32_t alignment, MemoryPlacement placement) {
  // Stays empty when no aligned address fits; for High placement it is overwritten on each later
  // free address.
  std::optional<std::uint32_t> found;
  // Rounds base up to a multiple of alignment in 64 bits, e.g. base 0x105 with alignment 16 gives
  // (0x105 + 15) / 16 * 16 = 0x110; a base near 2^32 rounds past it instead of wrapping to zero.
  const std::uint64_t first = (static_cast<std::uint64_t>(base) + alignment - 1) / alignment * alignment;
  // Scans candidates in ascending order, so the first free one is the lowest and the last is the
  // highest; the bound is checked in 64 bits, so it cannot overflow.
  for (std::uint64_t address = first; address + size <= limit; address += alignment) {
    const bool free = std::ranges::none_of(
        occupied, [&](const Range& range) { return intersects(address, address + size, range.start, range.end); });
    if (!free) continue;
    // The cast cannot lose bits because address + size <= limit, and limit is a 32-bit value.
    found = static_cast<std::uint32_t>(address);
    // Low stops at the first hit, while High runs to the end and keeps the last hit.
    if (placement == MemoryPlacement::Low) break;
  }
  return found;
}

// Powers of two from 1 << 0 upward, the only alignments the allocators accept.
std::uint32_t random_alignment(std::mt19937_64& rng) { return 1u << uniform(rng, 0, 6); }

// Builds allocations that may overlap one another in both address and lifetime and may reuse
// tensor ids, because find_free_region is only expected to avoid them, not check them.
std::vector<Allocation> random_allocations(std::mt19937_64& rng) {
  std::vector<Allocation> allocations(uniform(rng, 0, 24));
  for (Allocation& allocation : allocations) {
    const std::uint64_t live_from = uniform(rng, 0, 6);
    allocation = {.tensor = TensorId{uniform(rng, 0, 100)},
                  .tile = static_cast<std::uint16_t>(uniform(rng, 0, 2)),
                  .address = uniform32(rng, 0, 0x600),
                  .size = uniform32(rng, 1, 0x100),
                  .live_from = live_from,
                  .live_until = uniform(rng, 0, 3) == 0 ? RESIDENT : live_from + uniform(rng, 0, 4),
                  .kind = AllocationKind::home()};
  }
  return allocations;
}

// The oracle's view of what find_free_region must avoid: only allocations on the same tile whose
// lifetime overlaps [from, until) according to lifetimes_overlap.
std::vector<Range> live_ranges(const std::vector<Allocation>& allocations, std::uint16_t tile, std::uint64_t from,
                               std::uint64_t until) {
  std::vector<Range> ranges;
  for (const Allocation& a : allocations) {
    if (a.tile == tile && lifetimes_overlap(from, until, a.live_from, a.live_until)) {
      // The end is widened before adding, so an allocation near the top of the address space keeps
      // its true end rather than a small wrapped one.
      ranges.push_back({a.address, static_cast<std::uint64_t>(a.address) + a.size});
    }
  }
  return ranges;
}

// Sorted by start but neither merged nor disjoint, as repeated insertion leaves a list.
OccupancyList random_unmerged_list(std::mt19937_64& rng) {
  OccupancyList occupied(uniform(rng, 0, 16));
  for (OccupiedInterval& interval : occupied) {
    interval.start = uniform32(rng, 0, 0x600);
    // Lengths of 0 to 0x180 give empty intervals, intervals that nest and intervals that overlap
    // their neighbours.
    interval.end = interval.start + uniform32(rng, 0, 0x180);
  }
  // Stable, so intervals with equal starts keep the order they were generated in; nothing is
  // merged or removed.
  std::ranges::stable_sort(occupied, {}, &OccupiedInterval::start);
  return occupied;
}

std::vector<Range> ranges_of(const OccupancyList& occupied) {
  std::vector<Range> ranges;
  for (const OccupiedInterval& interval : occupied) ranges.push_back({interval.start, interval.end});
  return ranges;
}

// The list after inserting [address, address + size) before the first interval starting at or above it.
OccupancyList with_inserted(OccupancyList occupied, std::uint32_t address, std::uint32_t size) {
  auto position = occupied.begin();
  while (position != occupied.end() && position->start < address) ++position;
  // The new interval goes before any existing interval with the same start, and a list that is not
  // sorted is scanned only up to the first start that is not below the address.
  occupied.insert(position, {address, address + size});
  return occupied;
}

TEST(AllocatorProperties, FindFreeRegionReturnsTheExtremeFreeAlignedAddress) {
  // Fixed seed, so a failing iteration can be reproduced from the index in the trace.
  std::mt19937_64 rng(0x5EED0001);
  for (int iteration = 0; iteration < 400; ++iteration) {
    const std::vector<Allocation> allocations = random_allocations(rng);
    const auto tile = static_cast<std::uint16_t>(uniform(rng, 0, 2));
    const std::uint32_t base = uniform32(rng, 0, 0x300);
    const std::uint32_t limit = base + uniform32(rng, 1, 0x400);
    // The size never exceeds the window width, so the request is a well-formed constraint and only
    // occupancy and alignment decide the outcome.
    const std::uint32_t size = uniform32(rng, 1, limit - base);
    const std::uint64_t live_from = uniform(rng, 0, 6);
    // The lifetime is RESIDENT or 1 to 3 phases long, never empty, so the call is never rejected
    // as invalid.
    const std::uint64_t live_until = uniform(rng, 0, 3) == 0 ? RESIDENT : live_from + uniform(rng, 1, 3);
    const MemoryConstraint constraint{
        .base = base, .limit = limit, .alignment = random_alignment(rng), .placement = random_placement(rng)};

    const std::vector<Range> live = live_ranges(allocations, tile, live_from, live_until);
    const auto expected = oracle(live, base, limit, size, constraint.alignment, constraint.placement);
    const Result<std::uint32_t> address = find_free_region(allocations, tile, size, live_from, live_until, constraint);
    SCOPED_TRACE(::testing::Message() << "iteration " << iteration << ", " << constraint << ", size " << size);
    // ASSERT ends the test at the first disagreement, so *expected below is never read when it is
    // empty.
    ASSERT_EQ(address.has_value(), expected.has_value());
    if (!address) continue;
    EXPECT_EQ(*address, *expected);
    // Bounds and overlap checks that do not depend on the oracle, so a wrong oracle cannot hide a
    // bad address.
    EXPECT_GE(*address, base);
    EXPECT_LE(std::uint64_t{*address} + size, limit);
    for (const Range& range : live) EXPECT_FALSE(intersects(*address, std::uint64_t{*address} + size, range.start, range.end));
  }
}

// One to three small arenas, possibly overlapping or out of order.
std::vector<MemoryArena> random_arenas(std::mt19937_64& rng) {
  // Arenas are neither sorted nor disjoint, so the order of the list alone decides which arena
  // wins.
  std::vector<MemoryArena> arenas(uniform(rng, 1, 3));
  for (MemoryArena& arena : arenas) {
    arena.base = uniform32(rng, 0, 0x600);
    arena.limit = arena.base + uniform32(rng, 1, 0x200);
  }
  return arenas;
}

TEST(AllocatorProperties, FindFreeRegionInArenasUsesTheFirstArenaThatFits) {
  std::mt19937_64 rng(0x5EED0002);
  for (int iteration = 0; iteration < 400; ++iteration) {
    const std::vector<Allocation> allocations = random_allocations(rng);
    const auto tile = static_cast<std::uint16_t>(uniform(rng, 0, 2));
    const std::vector<MemoryArena> arenas = random_arenas(rng);
    const std::uint32_t size = uniform32(rng, 1, 0x100);
    const std::uint32_t alignment = random_alignment(rng);
    const MemoryPlacement placement = random_placement(rng);
    const std::uint64_t live_from = uniform(rng, 0, 6);
    // The lifetime is always finite and non-empty here.
    const std::uint64_t live_until = live_from + uniform(rng, 1, 3);

    const std::vector<Range> live = live_ranges(allocations, tile, live_from, live_until);
    std::optional<std::uint32_t> expected;
    // The expected result comes from the first arena in list order that has any fit, not from the
    // best address across all arenas.
    for (const MemoryArena& arena : arenas) {
      expected = oracle(live, arena.base, arena.limit, size, alignment, placement);
      if (expected) break;
    }
    const Result<std::uint32_t> address =
        find_free_region_in_arenas(allocations, tile, size, live_from, live_until, arenas, alignment, placement);
    // The trace prints only the first arena, which always exists because at least one is
    // generated.
    SCOPED_TRACE(::testing::Message() << "iteration " << iteration << ", arenas " << arenas[0] << ", size " << size);
    ASSERT_EQ(address.has_value(), expected.has_value());
    if (address) {
      EXPECT_EQ(*address, *expected);
    }
  }
}

TEST(AllocatorProperties, AllocateFromOccupiedTreatsUnmergedListsAsTheirUnion) {
  std::mt19937_64 rng(0x5EED0003);
  for (int iteration = 0; iteration < 400; ++iteration) {
    OccupancyList occupied = random_unmerged_list(rng);
    // Kept to build the expected list after a success and to check that a failure leaves the list
    // unchanged.
    const OccupancyList before = occupied;
    const std::uint32_t base = uniform32(rng, 0, 0x300);
    const MemoryConstraint constraint{.base = base,
                                      .limit = base + uniform32(rng, 1, 0x400),
                                      .alignment = random_alignment(rng),
                                      .placement = random_placement(rng)};
    const std::uint32_t size = uniform32(rng, 1, 0x100);

    // The oracle sees the raw intervals, overlapping and nested ones included, so it searches
    // their union.
    const auto expected = oracle(ranges_of(before), constraint.base, constraint.limit, size, constraint.alignment,
                                 constraint.placement);
    const Result<std::uint32_t> address = allocate_from_occupied(occupied, size, constraint);
    SCOPED_TRACE(::testing::Message() << "iteration " << iteration << ", " << constraint << ", size " << size);
    ASSERT_EQ(address.has_value(), expected.has_value());
    if (address) {
      EXPECT_EQ(*address, *expected);
      // A success must insert exactly one interval at the with_inserted position and leave every
      // existing interval as it was, with no merging or reordering.
      EXPECT_EQ(occupied, with_inserted(before, *address, size));
    } else {
      EXPECT_EQ(occupied, before);
    }
  }
}

TEST(AllocatorProperties, AllocateFromOccupiedArenasStaysInsideOneArena) {
  std::mt19937_64 rng(0x5EED0004);
  for (int iteration = 0; iteration < 400; ++iteration) {
    OccupancyList occupied = random_unmerged_list(rng);
    const OccupancyList before = occupied;
    const std::vector<MemoryArena> arenas = random_arenas(rng);
    const std::uint32_t size = uniform32(rng, 1, 0x100);
    const std::uint32_t alignment = random_alignment(rng);
    const MemoryPlacement placement = random_placement(rng);

    std::optional<std::uint32_t> expected;
    for (const MemoryArena& arena : arenas) {
      // Every arena is searched against the same untouched list, because a failed search in one
      // arena must not alter it.
      expected = oracle(ranges_of(before), arena.base, arena.limit, size, alignment, placement);
      if (expected) break;
    }
    const Result<std::uint32_t> address = allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
    SCOPED_TRACE(::testing::Message() << "iteration " << iteration << ", size " << size);
    ASSERT_EQ(address.has_value(), expected.has_value());
    if (address) {
      EXPECT_EQ(*address, *expected);
      EXPECT_EQ(occupied, with_inserted(before, *address, size));
    } else {
      EXPECT_EQ(occupied, before);
    }
  }
}

}  // namespace
}  // namespace ovu
