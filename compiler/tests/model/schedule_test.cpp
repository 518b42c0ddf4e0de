/*
 * Pins the small building blocks of a schedule: half-open lifetime overlap, checked 32-bit
 * rounding, the identity of allocation kinds, order-sensitive schedule equality, the debug text
 * printed for records, and the allocations the exchange-schedule test fixture lays out. Each test
 * builds values by hand and compares them with literal expectations, so a change to field order,
 * printing or fixture layout shows here first.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ovu/schedule.hpp"
#include "ovu/testing/exchange_schedule.hpp"

namespace ovu {
namespace {

// Spans are half-open [start, end): {2,5} and {5,7} meet at 5 but share nothing, a RESIDENT end
// reaches any later start, and an empty span such as [3,0) or [3,3) overlaps nothing, even a span
// that covers it.
TEST(Lifetimes, OverlapIsHalfOpen) {
  struct Case {
    std::uint64_t a_start, a_end, b_start, b_end;
    bool overlap;
  };
  const std::vector<Case> cases = {
      {2, 5, 5, 7, false}, {2, 5, 4, 6, true}, {0, RESIDENT, 1000, 1001, true},
      {0, RESIDENT, 5, 6, true}, {3, 0, 0, 10, false}, {3, 3, 0, 10, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lifetimes_overlap(c.a_start, c.a_end, c.b_start, c.b_end), c.overlap)
        << c.a_start << ".." << c.a_end << " vs " << c.b_start << ".." << c.b_end;
    // Every case is checked again with its two spans swapped, so the function must be symmetric.
    EXPECT_EQ(lifetimes_overlap(c.b_start, c.b_end, c.a_start, c.a_end), c.overlap);
  }
}

TEST(AlignU32, RoundsUpAndRefusesToWrap) {
  EXPECT_EQ(align_u32(40, 16), 48U);
  EXPECT_EQ(align_u32(48, 16), 48U);
  EXPECT_EQ(align_u32(0, 32), 0U);
  // The alignment need not be a power of two: 1000 rounds up to 1002, the next multiple of 3.
  EXPECT_EQ(align_u32(1000, 3), 1002U);
  // 0xFFFFFFF0 is already a multiple of 16 and stays. One more and rounding up would pass 2^32, so
  // the result is nullopt rather than a wrapped value.
  EXPECT_EQ(align_u32(0xFFFFFFF0U, 16), 0xFFFFFFF0U);
  EXPECT_EQ(align_u32(0xFFFFFFF1U, 16), std::nullopt);
  // A zero alignment is refused as well.
  EXPECT_EQ(align_u32(5, 0), std::nullopt);
}

TEST(AllocationKinds, StagingPhaseIsPartOfIdentity) {
  // The staging phase is part of the kind's identity: staging kinds of different phases compare
  // unequal, and a Home kind has no phase at all.
  EXPECT_NE(AllocationKind::exchange_staging(0), AllocationKind::exchange_staging(1));
  EXPECT_NE(AllocationKind::exchange_staging(0), AllocationKind::home());
  EXPECT_EQ(AllocationKind::exchange_staging(4).staging_phase(), 4U);
  EXPECT_EQ(AllocationKind::home().staging_phase(), std::nullopt);
}

TEST(ScheduleEquality, AllocationOrderMatters) {
  const Allocation a{TensorId{1}, 0, 0x100, 16, 0, 1, AllocationKind::home()};
  const Allocation b{TensorId{2}, 0, 0x200, 16, 0, 1, AllocationKind::home()};
  Schedule first;
  first.allocations = {a, b};
  Schedule second = first;
  EXPECT_EQ(first, second);
  // Equality compares allocations as a sequence, so the same two records in swapped order make the
  // schedules differ.
  second.allocations = {b, a};
  EXPECT_NE(first, second);
}

TEST(DebugRendering, NamesRecordsAndFieldsInDeclarationOrder) {
  std::ostringstream os;
  // The address 0x52000 is printed in decimal as 335872, and fields appear in declaration order.
  os << Allocation{TensorId{3}, 2, 0x52000, 64, 4, 5, AllocationKind::exchange_staging(4)};
  EXPECT_EQ(os.str(),
            "Allocation { tensor: TensorId(3), tile: 2, address: 335872, size: 64, live_from: 4, live_until: 5, "
            "kind: ExchangeStaging { phase: 4 } }");
  std::ostringstream home;
  home << AllocationKind::home() << ' ' << OpId{7};
  EXPECT_EQ(home.str(), "Home OpId(7)");
  std::ostringstream key;
  key << SpecializationKey{"matmul", {32, 64}, 6, "tail", 16};
  EXPECT_EQ(key.str(),
            "SpecializationKey { operation: \"matmul\", shape: [32, 64], worker_count: 6, role: \"tail\", "
            "alignment: 16 }");
}

TEST(ExchangeScheduleFixture, SharesHomesAndStagingPerTensorAndTile) {
  const std::vector<Transfer> transfers = {
      {0, 1, TensorId{5}, 64}, {0, 2, TensorId{5}, 64}, {3, 1, TensorId{5}, 32}, {0, 1, TensorId{6}, 16}};
  const Schedule s = testing::exchange_schedule(transfers);
  EXPECT_EQ(s.tile_count, 16);
  EXPECT_TRUE(s.layouts.empty());
  EXPECT_TRUE(s.peak_sram.empty());
  ASSERT_EQ(s.phases.size(), 1U);
  EXPECT_EQ(s.phases[0].exchange()->transfers, transfers);
  const auto staging = AllocationKind::exchange_staging(0);
  // There is one Home per (tensor, source tile) and one staging buffer per (tensor, destination
  // tile). Tile 1 gets a single 64-byte buffer for tensor 5, although one of its two incoming
  // transfers is 32 bytes. Everything lives in phase 0 only.
  const std::vector<Allocation> expected = {
      {TensorId{5}, 0, 0x62000, 64, 0, 1, AllocationKind::home()},
      {TensorId{5}, 1, 0x52000, 64, 0, 1, staging},
      {TensorId{5}, 2, 0x52000, 64, 0, 1, staging},
      {TensorId{5}, 3, 0x62000, 32, 0, 1, AllocationKind::home()},
      {TensorId{6}, 0, 0x62000, 16, 0, 1, AllocationKind::home()},
      {TensorId{6}, 1, 0x52000, 16, 0, 1, staging},
  };
  EXPECT_EQ(s.allocations, expected);
}

}  // namespace
}  // namespace ovu
