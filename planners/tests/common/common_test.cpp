// The editing utilities every planner shares: staging receive buffers, appending without
// half-done work, renumbering and phase shifting.
#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <string>
#include <vector>

#include "common/append_transaction.hpp"
#include "common/schedule_editing.hpp"
#include "common/staging.hpp"
#include "../rowwise/fixtures.hpp"

namespace ovu::planning {
namespace {

using rowwise_test::home;
using rowwise_test::staging;

// Exercises the editing helpers shared by the planners on small hand-built schedules, using the
// `home` and `staging` allocation fixtures. StagingArea hands out or claims per-tile buffers
// inside the exchange window and refuses overlaps with live data. AppendTransaction rolls a
// schedule back unless committed. `next_tensor_number`, `renumber_tensors`, `append_phases` and
// `shift_phases` number and shift tensors and phases. Each failing call is also checked to leave
// its inputs exactly as they were.
TEST(StagingArea, hands_out_consecutive_aligned_buffers_per_tile_until_the_window_is_full) {
  StagingArea area = StagingArea::of({}, 2, 4, "test");
  // The arguments are the existing allocations, the tile count (2), the exchange phase being
  // staged (4) and the name used in errors; the first buffer on a tile starts at the window base.
  EXPECT_EQ(area.next(1, 100), 0x50000U);
  EXPECT_EQ(area.next(1, 4), 0x50080U);  // 100 bytes rounded up to 128
  EXPECT_EQ(area.next(0, 8), 0x50000U);  // every tile has its own cursor
  // Buffers are rounded to 32 bytes: the 4-byte buffer at 0x50080 moved the cursor to 0x500A0, and
  // this size ends exactly at the window end 0x58000.
  EXPECT_EQ(area.next(1, 0x8000 - 0xA0), 0x500A0U);
  // One more byte would pass 0x58000, so the tile's window is exhausted and the error names the
  // tile.
  EXPECT_EQ(area.next(1, 1).error(), CompileError::memory("test staging exhausts tile 1 exchange window"));

  // The optional fifth argument chooses the kind of error reported when the window runs out.
  StagingArea graph = StagingArea::of({}, 1, 0, "graph test", CompileErrorKind::Graph);
  // 0x8001 is one byte more than the whole 0x8000-byte window, so even an untouched tile fails.
  EXPECT_EQ(graph.next(0, 0x8001).error(), CompileError::graph("graph test staging exhausts tile 0 exchange window"));
}

TEST(StagingArea, keeps_clear_of_data_live_through_the_reading_phase) {
  // Exchange phase 4 writes, compute phase 5 reads: data live in [4, 6) on the tile is in the way.
  struct Case {
    std::string what;
    Allocation present;
    bool blocks;
  };
  // Each case puts one allocation in place and asks for 128 bytes at the window base on tile 0. A
  // staging allocation's last argument is its exchange phase.
  const std::vector<Case> cases = {
      {"parent data resident in the window", home(1, 0, 0x50020, 0x40), true},
      {"data read by the compute phase", home(1, 0, 0x50020, 0x40, 5, 6), true},
      {"a buffer of the same exchange phase", staging(1, 0, 0x50000, 0x40, 4), true},
      {"data dead before the exchange", home(1, 0, 0x50000, 0x40, 0, 4), false},
      {"data born after the read", home(1, 0, 0x50000, 0x40, 6, 9), false},
      {"a buffer of an earlier exchange", staging(1, 0, 0x50000, 0x40, 2), false},
      {"data on another tile", home(1, 1, 0x50000, 0x40), false},
      {"data below the window", home(1, 0, 0x4FF00, 0x100), false},
  };
  // A fresh area per case, so no case sees another's data.
  for (const Case& c : cases) {
    const std::vector<Allocation> allocations = {c.present};
    StagingArea area = StagingArea::of(allocations, 2, 4, "test");
    const Result<std::uint32_t> address = area.next(0, 0x80);
    if (c.blocks) {
      ASSERT_FALSE(address.has_value()) << c.what;
      EXPECT_EQ(address.error().kind(), CompileErrorKind::Memory) << c.what;
      // Only the prefix is compared, since the occupied range that follows depends on the case.
      EXPECT_TRUE(address.error().text().starts_with("tile 0 cannot stage 128 bytes at 0x50000: live data occupies"))
          << c.what << ": " << address.error();
    } else {
      // "Data below the window" ends at 0x4FF00 + 0x100 = 0x50000, so ranges are half-open:
      // touching the base is not an overlap.
      EXPECT_EQ(address, 0x50000U) << c.what;
    }
  }
}

TEST(StagingArea, fixed_claims_stay_inside_the_window_and_apart) {
  // Phase 0 is staged here, so no existing data is involved and only the claims themselves can
  // collide.
  StagingArea area = StagingArea::of({}, 2, 0, "test");
  // Occupies 0x50100..0x50200 on tile 1.
  EXPECT_TRUE(area.claim(1, 0x50100, 0x100).has_value());
  // A claim is held against later ones, fixed or handed out.
  EXPECT_EQ(area.claim(1, 0x50180, 4).error(),
            CompileError::memory("tile 1 cannot stage 4 bytes at 0x50180: live data occupies 0x50100..0x50200"));
  // Ends exactly where the first claim begins, so the half-open ranges do not collide.
  EXPECT_TRUE(area.claim(1, 0x50000, 0x100).has_value());
  // `next` starts at the window base and does not skip past a claim; it fails on the claim
  // covering 0x50000.
  EXPECT_EQ(area.next(1, 8).error(),
            CompileError::memory("tile 1 cannot stage 8 bytes at 0x50000: live data occupies 0x50000..0x50100"));
  const std::string outside = "the exchange window is 0x50000..0x58000";
  // 0x57FFC + 8 = 0x58004 runs past the window end.
  EXPECT_EQ(area.claim(0, 0x57FFC, 8).error(),
            CompileError::memory("tile 0 cannot stage 8 bytes at 0x57ffc: " + outside));
  EXPECT_EQ(area.claim(0, 0x4FFFC, 8).error(),
            CompileError::memory("tile 0 cannot stage 8 bytes at 0x4fffc: " + outside));
  // 0xFFFFFFF0 + 0x20 would wrap a 32-bit address; it is reported as outside the window, not
  // wrapped to a low address.
  EXPECT_EQ(area.claim(0, 0xFFFFFFF0U, 0x20).error(),
            CompileError::memory("tile 0 cannot stage 32 bytes at 0xfffffff0: " + outside));
  // A tile the schedule does not have receives nothing.
  EXPECT_EQ(area.next(2, 8).error(), CompileError::memory("tile 2 cannot stage 0 bytes at 0x50000: " + outside));
}

// Two tiles' worth of data: tensor 1 resident on tile 0, and tensor 2 on tile 1 live only in [0,
// 2), with a peak of 64 bytes on each tile.
Schedule two_phase_schedule() {
  Schedule schedule = rowwise_test::empty_schedule(4, 2);
  schedule.allocations = {home(1, 0, 0xa0000, 64), home(2, 1, 0xa0000, 64, 0, 2)};
  schedule.peak_sram = {{0, 64}, {1, 64}};
  return schedule;
}

TEST(AppendTransaction, an_append_that_is_not_committed_leaves_the_schedule_as_it_was) {
  Schedule schedule = two_phase_schedule();
  const Schedule before = schedule;
  {
    // The transaction is opened before any change, so everything done to the schedule inside this
    // block is measured against this state.
    AppendTransaction transaction(schedule);
    // Pushed straight onto the schedule, not through the transaction, yet still undone at scope
    // exit.
    schedule.allocations.push_back(home(3, 2, 0xa0000, 32));
    // `edit` returns the allocation to change and remembers its value from before the first edit.
    transaction.edit(1).live_until = 9;
    transaction.edit(1).address = 0xb0000;  // edited twice: the first value comes back
    transaction.edit(2).size = 1;           // added by the transaction: simply dropped
    // Phases and peak SRAM changed directly are rolled back as well.
    schedule.phases.emplace_back(Phase::Exchange{});
    schedule.peak_sram[2] = 32;
  }
  // Leaving the scope without `commit` restores the schedule exactly.
  EXPECT_EQ(schedule, before);

  {
    AppendTransaction transaction(schedule);
    schedule.allocations.push_back(home(3, 2, 0xa0000, 32));
    transaction.edit(0).live_until = 5;
    // After `commit`, both the appended allocation and the edit survive the destructor.
    transaction.commit();
  }
  EXPECT_EQ(schedule.allocations.size(), 3U);
  EXPECT_EQ(schedule.allocations[0].live_until, 5U);
}

TEST(ScheduleEditing, next_tensor_number_counts_from_the_largest_named_tensor) {
  const std::vector<Allocation> allocations = {home(7, 0, 0, 4), home(3, 0, 0, 4)};
  const std::vector<TensorId> used = {TensorId{11}};
  // With nothing named, numbering starts at 1.
  EXPECT_EQ(next_tensor_number({}, {}, 5, "none left"), 1U);
  // Largest allocated tensor 7, so 8.
  EXPECT_EQ(next_tensor_number(allocations, {}, 5, "none left"), 8U);
  // Tensors named only in the extra list count too: 11 gives 12.
  EXPECT_EQ(next_tensor_number(allocations, used, 5, "none left"), 12U);
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Allocation> last = {home(top - 3, 0, 0, 4)};
  // The third argument is how far past the returned number the IDs must still fit: (top - 2) + 2 =
  // top fits, (top - 2) + 3 does not.
  EXPECT_EQ(next_tensor_number(last, {}, 2, "none left"), top - 2);
  EXPECT_EQ(next_tensor_number(last, {}, 3, "none left").error(), CompileError::graph("none left"));
  const std::vector<Allocation> full = {home(top, 0, 0, 4)};
  // The largest tensor is already the maximum, so even one more number fails.
  EXPECT_EQ(next_tensor_number(full, {}, 0, "none left").error(), CompileError::graph("none left"));
}

// Tensor 2 is a staged alias of tensor 1. It is sent from tile 0 to tile 1 and read by a kernel
// writing tensor 3, whose other input, tensor 4, has no allocation.
Schedule named_schedule() {
  Schedule schedule = rowwise_test::empty_schedule(2);
  schedule.allocations = {home(1, 0, 0xa0000, 64), staging(2, 1, 0x50000, 64, 0)};
  schedule.allocations[1].alias_of = TensorId{1};
  schedule.phases.emplace_back(Phase::Exchange{{Transfer{0, 1, TensorId{2}, 64}}});
  schedule.phases.emplace_back(Phase::Compute{.op = OpId{1},
                                              .commands = {KernelCommand{.tile = 1,
                                                                         .output = TensorId{3},
                                                                         .inputs = {TensorId{2}, TensorId{4}}}}});
  return schedule;
}

TEST(ScheduleEditing, renumbering_shifts_every_tensor_or_changes_nothing) {
  Schedule schedule = named_schedule();
  // Passes each visitor over the mutable schedule, which is how `renumber_tensors` reaches every
  // tensor.
  const auto every = [&](auto visit) { for_each_tensor(schedule, visit); };
  ASSERT_TRUE(renumber_tensors(10, "overflow", every).has_value());
  std::vector<std::uint64_t> seen;
  for_each_tensor(std::as_const(schedule), [&](const TensorId& t) { seen.push_back(t.value); });
  // The visiting order is allocation tensors with their aliases, then transfers, then each
  // kernel's output and inputs: 1, 2, 1, 2, 3, 2, 4 each plus 10.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{11, 12, 11, 12, 13, 12, 14}));

  const Schedule before = schedule;
  // The largest tensor is now 14, and (max - 13) + 14 overflows. The whole shift is refused before
  // anything changes, so the schedule compares equal.
  EXPECT_EQ(renumber_tensors(std::numeric_limits<std::uint64_t>::max() - 13, "overflow", every).error(),
            CompileError::graph("overflow"));
  EXPECT_EQ(schedule, before);
}

TEST(ScheduleEditing, shifting_phases_keeps_program_start_and_resident_ends_or_changes_nothing) {
  Schedule child = named_schedule();
  child.allocations.push_back(home(5, 0, 0xb0000, 64, 1, 2));
  std::vector<Phase> phases(3, Phase(Phase::Exchange{}));
  std::vector<Allocation> allocations;
  // Three phases already precede the child, so every child phase, lifetime, staging phase and
  // operation moves by 3, and the child is emptied into the outputs.
  ASSERT_TRUE(append_phases(phases, allocations, child).has_value());
  EXPECT_TRUE(child.allocations.empty());
  EXPECT_TRUE(child.phases.empty());
  ASSERT_EQ(allocations.size(), 3U);
  EXPECT_EQ(allocations[0], home(1, 0, 0xa0000, 64));  // from the program's start to its end: unchanged
  EXPECT_EQ(allocations[1].kind.staging_phase(), 3U);
  EXPECT_EQ(allocations[1].live_from, 0U);  // a start of 0 stays
  // The end of the staged lifetime moves by 3 while its start of 0 is kept.
  EXPECT_EQ(allocations[1].live_until, 4U);
  EXPECT_EQ(allocations[2].live_from, 4U);
  EXPECT_EQ(allocations[2].live_until, 5U);
  ASSERT_EQ(phases.size(), 5U);
  // Operation 1 becomes 4, shifted by the same 3 phases.
  EXPECT_EQ(phases[4].compute()->op, OpId{4});

  struct Case {
    std::string what;
    Allocation allocation;
    std::string error;
  };
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // Both values overflow when shifted by 2: top - 1 + 2.
  const std::vector<Case> cases = {
      {"lifetime", home(1, 0, 0, 4, 1, top - 1), "MLP allocation phase overflow"},
      {"staging phase", {.tensor = TensorId{1}, .kind = AllocationKind::exchange_staging(top - 1)},
       "MLP staging phase overflow"},
  };
  const PhaseShiftMessages messages{.allocation = "MLP allocation phase overflow",
                                    .staging = "MLP staging phase overflow",
                                    .operation = "MLP operation ID overflow"};
  for (const Case& c : cases) {
    // The first allocation could be shifted, but the second overflows; the unchanged vector shows
    // nothing is written until every value is known to fit.
    std::vector<Allocation> shifted = {home(2, 0, 0, 4, 1, 2), c.allocation};
    const std::vector<Allocation> before = shifted;
    std::vector<Phase> none;
    EXPECT_EQ(shift_phases(shifted, none, 2, messages).error(), CompileError::graph(c.error)) << c.what;
    EXPECT_EQ(shifted, before) << c.what;
  }
  std::vector<Phase> compute = {Phase(Phase::Compute{.op = OpId{top}, .commands = {}})};
  // Operation ID top + 1 overflows, and the phase keeps its old operation.
  EXPECT_EQ(shift_phases({}, compute, 1, messages).error(), CompileError::graph("MLP operation ID overflow"));
  EXPECT_EQ(compute[0].compute()->op, OpId{top});
}

}  // namespace
}  // namespace ovu::planning
