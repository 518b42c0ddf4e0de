// Self-check scenarios for the row-wise operators: affine layer norm over row shards, the
// in-place residual add, blocked GELU, and the tensor lifetime edits that chain them.
#include <gtest/gtest.h>

#include <bit>
#include <numeric>
#include <vector>

#include "ovu/rowwise/layer_norm.hpp"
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

const std::uint32_t EPSILON_1E_6 = std::bit_cast<std::uint32_t>(1e-6F);

TEST(Rowwise, affine_layer_norm_balances_non_divisible_rows) {
  const Result<AffineLayerNormPlan> plan = plan_affine_layer_norm_f16({.rows = 729,
                                                                       .columns = 1152,
                                                                       .row_block_dimension = 12,
                                                                       .tile_count = 1472,
                                                                       .data_base = 0xa0000,
                                                                       .data_limit = 0xe8000,
                                                                       .epsilon_bits = EPSILON_1E_6});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(epsilon_q30(1e-6F), 1074U);
  ASSERT_EQ(plan->input.size(), 61U);
  const auto rows = std::accumulate(plan->input.begin(), plan->input.end(), 0U,
                                    [](unsigned sum, const RowShardPlacement& shard) { return sum + shard.rows; });
  EXPECT_EQ(rows, 729U);
  EXPECT_EQ(plan->input.back().rows, 9U);
  for (std::uint16_t s = 0; s < 61; ++s) {
    EXPECT_EQ(plan->input[s].tile, s);
    EXPECT_EQ(plan->input[s].address, 0xa0000U);
  }

  // Tile 60 holds the least resident data (20736 bytes against 27648) and owns the affine block.
  ASSERT_EQ(plan->affine.size(), 2U);
  EXPECT_EQ(plan->affine[0].tile, 60U);
  EXPECT_EQ(plan->affine[0].address, 0xe6e00U);
  EXPECT_EQ(plan->affine[1].address, 0xe6e00U + 2304);

  ASSERT_EQ(plan->output.size(), 61U);
  for (const RowShardPlacement& output : plan->output) {
    EXPECT_EQ(output.address % 8, 0U) << output;
    EXPECT_EQ(output.address, output.tile == 60 ? 0xa5100U : 0xa6c00U) << output;
  }

  ASSERT_EQ(plan->schedule.phases.size(), 2U);
  const Phase::Exchange* exchange = plan->schedule.phases[0].exchange();
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->transfers.size(), 120U);
  for (const Transfer& transfer : exchange->transfers) {
    EXPECT_EQ(transfer.bytes, 2304U);
    EXPECT_EQ(transfer.source_tile, 60U);
  }
  ASSERT_NE(plan->schedule.phases[1].compute(), nullptr);
  EXPECT_EQ(plan->schedule.phases[1].compute()->commands.size(), 61U);
  EXPECT_EQ(testing::verification_failures(plan->schedule), "");
}

TEST(Rowwise, appended_norm_reuses_storage_after_tensor_lifetime_ends) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
  schedule.allocations = {home(0, 0, 0xa0000, 128, 0, RESIDENT), home(1, 0, 0xb0000, 128, 0, RESIDENT)};
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{0}}).has_value());

  const std::vector<RowShardPlacement> input = {
      {.tile = 0, .row_start = 0, .rows = 4, .columns = 16, .tensor = TensorId{1}, .address = 0xb0000}};
  const Result<AppendedAffineLayerNorm> norm = append_affine_layer_norm_f16(
      schedule, input, {.data_base = 0xa0000, .data_limit = 0xa00c0, .epsilon_bits = EPSILON_1E_6});
  ASSERT_TRUE(norm.has_value()) << norm.error();
  ASSERT_EQ(norm->affine.size(), 2U);
  EXPECT_EQ(norm->affine[0].address, 0xa0080U);
  ASSERT_EQ(norm->output.size(), 1U);
  EXPECT_EQ(norm->output[0].address, 0xa0000U);
  EXPECT_NE(norm->output[0].address, norm->affine[0].address);
  const auto size_of = [&](TensorId tensor) {
    for (const Allocation& allocation : schedule.allocations) {
      if (allocation.tensor == tensor) return allocation.size;
    }
    return 0U;
  };
  EXPECT_EQ(size_of(norm->affine[0].tensor) + size_of(norm->affine[1].tensor), 64U);
  EXPECT_EQ(size_of(norm->output[0].tensor), 128U);
  EXPECT_EQ(testing::verification_failures(schedule), "");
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
