/*
 * Tests the two lifetime edits on a Schedule's allocations: ending tensors at the schedule's
 * current last phase, and making tensors resident across every phase. Both accept any container of
 * TensorId and change only home allocations. Ending a tensor also ends resident aliases that lie
 * wholly inside its bytes on the same tile, while making one resident leaves such aliases alone.
 * Every listed tensor is checked before anything is written, so a failing call leaves the schedule
 * equal to its input.
 */
#include "ovu/rowwise/lifetimes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fixtures.hpp"

namespace ovu {
namespace {

using rowwise_test::empty_schedule;
using rowwise_test::home;
using rowwise_test::staging;

// Tile 0 holds tensor 1 in two touching halves; tensor 2 is written in place across the seam,
// tensor 3 sticks out of tensor 1's bytes, tensor 4 lives elsewhere; tile 1 holds tensor 5 at
// the same address as tensor 1 does on tile 0.
Schedule aliased_schedule() {
  // The second argument, 3, is the end that an ended lifetime takes, as the expected values in the
  // first test show.
  Schedule schedule = empty_schedule(2, 3);
  // Index 6 is a home of tensor 1 that already ends at 2, and index 7 is a staging copy of tensor
  // 1 on tile 1; neither is resident home storage.
  schedule.allocations = {
      home(1, 0, 0x1000, 0x100),        home(1, 0, 0x1100, 0x100), home(2, 0, 0x1080, 0x100, 1),
      home(3, 0, 0x1180, 0x100, 1),     home(4, 0, 0x4000, 0x100), home(5, 1, 0x1000, 0x200),
      home(1, 0, 0x1000, 0x40, 0, 2),   staging(1, 1, 0x50000, 0x200, 0),
  };
  return schedule;
}

TEST(EndTensorLifetimes, ends_the_tensor_and_every_resident_alias_inside_its_bytes) {
  Schedule schedule = aliased_schedule();
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{1}}).has_value());
  // Indices 0–2 end at 3: both halves of tensor 1, and tensor 2, whose 0x1080–0x1180 lies inside
  // 0x1000–0x1200. Tensor 3 runs past 0x1200 to 0x1280, tensor 4 is elsewhere and tensor 5 is on
  // tile 1, so all three stay RESIDENT. The bounded home keeps 2 and the staging copy keeps 1.
  const std::vector<std::uint64_t> expected_until = {3, 3, 3, RESIDENT, RESIDENT, RESIDENT, 2, 1};
  for (std::size_t i = 0; i < expected_until.size(); ++i) {
    EXPECT_EQ(schedule.allocations[i].live_until, expected_until[i]) << schedule.allocations[i];
  }
  // Ending changes only live_until; every live_from must match a freshly built schedule.
  const Schedule untouched = aliased_schedule();
  for (std::size_t i = 0; i < expected_until.size(); ++i) {
    EXPECT_EQ(schedule.allocations[i].live_from, untouched.allocations[i].live_from);
  }
}

TEST(EndTensorLifetimes, accepts_any_sequence_of_tensors) {
  Schedule from_set = aliased_schedule();
  Schedule from_list = aliased_schedule();
  // Ending {4, 5} from a set and {5, 4} from a vector must give equal schedules, so neither the
  // container nor the order matters.
  ASSERT_TRUE(end_tensor_lifetimes(from_set, std::set<TensorId>{TensorId{4}, TensorId{5}}).has_value());
  ASSERT_TRUE(end_tensor_lifetimes(from_list, std::vector<TensorId>{TensorId{5}, TensorId{4}}).has_value());
  EXPECT_EQ(from_set, from_list);
  EXPECT_EQ(from_set.allocations[4].live_until, 3U);
  EXPECT_EQ(from_set.allocations[5].live_until, 3U);
}

TEST(EndTensorLifetimes, a_tensor_known_only_as_staging_changes_nothing) {
  Schedule schedule = empty_schedule(2, 1);
  // Tensor 8's home shares the staging address on the same tile, yet nothing changes: a tensor
  // with no home allocation is accepted and ends nothing.
  schedule.allocations = {staging(7, 1, 0x50000, 64, 0), home(8, 1, 0x50000, 64)};
  const Schedule before = schedule;
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{7}}).has_value());
  EXPECT_EQ(schedule, before);
}

TEST(EndTensorLifetimes, errors_leave_the_schedule_unchanged) {
  struct Case {
    const char* name;
    std::vector<TensorId> tensors;
    CompileError error;
  };
  const std::vector<Case> cases = {
      {"unknown tensor", {TensorId{4}, TensorId{9}}, CompileError::graph("cannot end unknown tensor 9")},
      // Tensor 6 is written into tensor 1's bytes only in phase 3, the current end.
      {"alias not yet live", {TensorId{4}, TensorId{1}},
       CompileError::graph("tensor cannot end before an alias becomes live")},
  };
  // Tensor 4 is valid and listed first in both cases, so an unchanged schedule shows the whole
  // list is checked before any lifetime is written.
  for (const Case& c : cases) {
    Schedule schedule = aliased_schedule();
    // Tensor 6 covers tensor 1's first 16 bytes and starts at phase 3, so ending tensor 1 at 3
    // would end it before it is live.
    schedule.allocations.push_back(home(6, 0, 0x1000, 0x10, 3));
    const Schedule before = schedule;
    const Status status = end_tensor_lifetimes(schedule, c.tensors);
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error(), c.error) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }
}

TEST(MakeTensorsResident, widens_every_home_allocation_of_the_tensor) {
  Schedule schedule = empty_schedule(2, 4);
  schedule.allocations = {home(4, 0, 0x80000, 128, 1, 2), home(4, 1, 0x80000, 128, 2, 3),
                          staging(4, 1, 0x50000, 128, 0), home(5, 0, 0x80040, 32, 1, 2)};
  // Both homes of tensor 4, on tiles 0 and 1, become phase 0 through RESIDENT whatever their
  // earlier bounds were.
  ASSERT_TRUE(make_tensors_resident(schedule, {TensorId{4}}).has_value());
  for (std::size_t i : {0U, 1U}) {
    EXPECT_EQ(schedule.allocations[i].live_from, 0U);
    EXPECT_EQ(schedule.allocations[i].live_until, RESIDENT);
  }
  EXPECT_EQ(schedule.allocations[2].live_until, 1U);  // staging is not home storage
  EXPECT_EQ(schedule.allocations[3].live_until, 2U);  // an alias inside keeps its own lifetime
}

TEST(MakeTensorsResident, errors_leave_the_schedule_unchanged) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::vector<TensorId> tensors;
    CompileError error;
  };
  const std::vector<Case> cases = {
      {"unknown tensor", {home(4, 0, 0x80000, 128, 1, 2)}, {TensorId{4}, TensorId{8}},
       CompileError::graph("cannot retain unknown tensor 8")},
      {"staging only", {home(4, 0, 0x80000, 128, 1, 2), staging(8, 0, 0x50000, 64, 0)}, {TensorId{4}, TensorId{8}},
       CompileError::graph("cannot retain unknown tensor 8")},
      // Tensor 9 reuses the upper half of tensor 4's bytes after tensor 4 has died.
      {"storage reused later",
       {home(4, 0, 0x80000, 128, 1, 2), home(9, 0, 0x80040, 128, 2, 3)},
       {TensorId{4}},
       CompileError::memory("tensor 4 cannot stay resident on tile 0: its bytes are reused by tensor 9")},
  };
  // The staging-only case shows that a staging allocation alone does not make a tensor known. In
  // the reuse case, tensor 9 overlaps 0x80040–0x80080 and starts at phase 2, where tensor 4's
  // lifetime ends, so widening tensor 4 would make both live at once.
  for (const Case& c : cases) {
    Schedule schedule = empty_schedule(1, 3);
    schedule.allocations = c.allocations;
    const Schedule before = schedule;
    const Status status = make_tensors_resident(schedule, c.tensors);
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error(), c.error) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }
}

}  // namespace
}  // namespace ovu
