// Self-check scenarios for tile memory: the OVU21 region policy and the region allocators.
#include <gtest/gtest.h>

#include <vector>

#include "ovu/error.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/schedule.hpp"

namespace ovu {
namespace {

// Builds a Home allocation live from phase live_from up to live_until; the scenarios below treat
// live_until as exclusive, so a region live 0..1 is free again from phase 1.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from, std::uint64_t live_until) {
  return {.tensor = TensorId{tensor},
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = live_from,
          .live_until = live_until,
          .kind = AllocationKind::home()};
}

TEST(Memory, ovu21_policy_maps_named_regions_without_overlap) {
  const std::vector<Ovu21MemoryRegion> order = {Ovu21MemoryRegion::OrdinaryHigh, Ovu21MemoryRegion::OrdinaryLow,
                                                Ovu21MemoryRegion::Interleaved};
  // Resident and transient get the same region order, so both must produce the same arenas, listed
  // in the requested order rather than sorted by address.
  const Result<MemoryPolicy> policy = MemoryPolicy::ovu21(0x68000, 0xE8000, order, order);
  ASSERT_TRUE(policy.has_value()) << policy.error();
  // The three arenas are 0x60000, 0x18000 and 0x8000 bytes wide and together tile exactly the
  // 0x80000 bytes between 0x68000 and 0xE8000.
  const std::vector<MemoryArena> expected = {
      {.base = 0x88000, .limit = 0xE8000}, {.base = 0x68000, .limit = 0x80000}, {.base = 0x80000, .limit = 0x88000}};
  EXPECT_EQ(policy->resident, expected);
  EXPECT_EQ(policy->transient, expected);
  for (std::size_t i = 0; i < policy->resident.size(); ++i) {
    const MemoryArena& a = policy->resident[i];
    EXPECT_LT(a.base, a.limit) << a;
    for (std::size_t j = i + 1; j < policy->resident.size(); ++j) {
      const MemoryArena& b = policy->resident[j];
      // Arenas are half-open, so two arenas that only touch at a boundary still count as disjoint.
      EXPECT_TRUE(a.limit <= b.base || b.limit <= a.base) << a << " overlaps " << b;
    }
  }

  // Naming one region twice in the resident order is rejected even though the bounds are the same
  // as above.
  const Result<MemoryPolicy> repeated = MemoryPolicy::ovu21(
      0x68000, 0xE8000, {Ovu21MemoryRegion::OrdinaryHigh, Ovu21MemoryRegion::OrdinaryHigh}, order);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), CompileError::memory("invalid allocatable OVU21 SRAM bounds"));
}

TEST(Memory, constrained_allocator_obeys_bounds_and_reuses_dead_storage) {
  const MemoryConstraint constraint{
      .base = 0x50000, .limit = 0x54000, .alignment = 32, .placement = MemoryPlacement::High};
  std::vector<Allocation> allocations;
  std::vector<std::uint32_t> results;
  // Failures are recorded as 0 so the bounds check at the end also fails for them, instead of the
  // test stopping early.
  const auto place = [&](std::uint16_t tile, std::uint64_t from, std::uint64_t until) {
    const Result<std::uint32_t> address = find_free_region(allocations, tile, 256, from, until, constraint);
    EXPECT_TRUE(address.has_value()) << address.error();
    results.push_back(address.value_or(0));
    return address.value_or(0);
  };

  // High placement takes the topmost aligned slot: 0x54000 - 256 = 0x53F00.
  EXPECT_EQ(place(0, 0, 1), 0x53F00u);
  allocations.push_back(home(0, 0, 0x53F00, 256, 0, 1));
  // Same tile and same phases as the recorded region, so the next slot down is chosen: 0x53F00 -
  // 256 = 0x53E00.
  const std::uint32_t second = place(0, 0, 1);
  EXPECT_EQ(second, 0x53E00u);
  EXPECT_LE(second + 256, 0x53F00u) << "overlaps the live region at 0x53f00";
  EXPECT_EQ(place(0, 1, 2), 0x53F00u);  // the first region is dead by phase 1
  EXPECT_EQ(place(1, 0, 1), 0x53F00u);  // other tiles do not collide

  for (const std::uint32_t address : results) {
    EXPECT_EQ(address % 32, 0u);
    EXPECT_GE(address, constraint.base);
    EXPECT_LE(address + 256, constraint.limit);
  }
}

TEST(Memory, constrained_allocator_reports_exhaustion) {
  const MemoryConstraint constraint{
      .base = 0x50000, .limit = 0x50040, .alignment = 32, .placement = MemoryPlacement::Low};
  // The one allocation fills the whole 64-byte window on tile 7 during phases 3 and 4.
  const std::vector<Allocation> allocations = {{.tensor = TensorId{0},
                                                .tile = 7,
                                                .address = 0x50000,
                                                .size = 64,
                                                .live_from = 3,
                                                .live_until = 5,
                                                .kind = AllocationKind::exchange_staging(3)}};

  // Phases 4..6 overlap 3..5 at phase 4, so all 64 bytes are live and no gap remains; the message
  // reports both figures.
  const Result<std::uint32_t> overlapping = find_free_region(allocations, 7, 32, 4, 6, constraint);
  ASSERT_FALSE(overlapping.has_value());
  EXPECT_EQ(overlapping.error(),
            CompileError::memory("no 32-byte region for tile 7 in 0x50000..0x50040: 64 live bytes, 0-byte largest gap"));

  // Starting at phase 5, the request no longer overlaps the staging region, whose live_until is
  // exclusive, so the window base is free.
  const Result<std::uint32_t> after = find_free_region(allocations, 7, 32, 5, 6, constraint);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(*after, 0x50000u);
}

TEST(Memory, occupied_allocator_spills_without_crossing_arena_boundaries) {
  const std::vector<MemoryArena> arenas = {{.base = 0x1000, .limit = 0x1040}, {.base = 0x2000, .limit = 0x2080}};
  // The first arena is fully occupied, so a Low placement must move on to the second arena instead
  // of running past 0x1040.
  OccupancyList occupied = {{.start = 0x1000, .end = 0x1040}};

  const Result<std::uint32_t> address = allocate_from_occupied_arenas(occupied, 32, arenas, 16, MemoryPlacement::Low);
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_EQ(*address, 0x2000u);
  // The allocator records the new range in the occupancy list itself, next to the existing entry.
  const OccupancyList expected = {{.start = 0x1000, .end = 0x1040}, {.start = 0x2000, .end = 0x2020}};
  EXPECT_EQ(occupied, expected);
}

TEST(Memory, resident_allocation_does_not_reuse_expired_transient_storage) {
  const std::vector<MemoryArena> arenas = {{.base = 0x1000, .limit = 0x1100}};
  const std::vector<Allocation> allocations = {home(1, 0, 0x1000, 64, 0, 1)};

  // Phases 1..2 start where tensor 1's home ends, so its bytes at 0x1000 are reused.
  const Result<std::uint32_t> transient =
      find_free_region_in_arenas(allocations, 0, 64, 1, 2, arenas, 16, MemoryPlacement::Low);
  ASSERT_TRUE(transient.has_value()) << transient.error();
  EXPECT_EQ(*transient, 0x1000u);

  // A resident request starts at phase 0, which overlaps the home at 0x1000, so it lands directly
  // above it at 0x1000 + 64 = 0x1040.
  const Result<std::uint32_t> resident =
      find_free_region_in_arenas(allocations, 0, 64, 0, RESIDENT, arenas, 16, MemoryPlacement::Low);
  ASSERT_TRUE(resident.has_value()) << resident.error();
  EXPECT_EQ(*resident, 0x1040u);
}

}  // namespace
}  // namespace ovu
