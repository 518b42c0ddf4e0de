// Self-check scenarios for the row-wise operators: affine layer norm over row shards, the
// in-place residual add, blocked GELU, and the tensor lifetime edits that chain them.
#include <gtest/gtest.h>

#include <vector>

#include "ovu/rowwise/lifetimes.hpp"
#include "ovu/schedule.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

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

TEST(Rowwise, resident_tensors_cover_the_full_execution_lifetime) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
  schedule.allocations = {home(4, 0, 0x80000, 128, 1, 2)};
  ASSERT_TRUE(make_tensors_resident(schedule, {TensorId{4}}).has_value());
  EXPECT_EQ(schedule.allocations, std::vector<Allocation>{home(4, 0, 0x80000, 128, 0, RESIDENT)});
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

}  // namespace
}  // namespace ovu
