// Self-check scenarios for the row-wise operators: affine layer norm over row shards, the
// in-place residual add, blocked GELU, and the tensor lifetime edits that chain them.
#include <gtest/gtest.h>

#include <bit>
#include <numeric>
#include <vector>

#include "ovu/rowwise/blocked_gelu.hpp"
#include "ovu/rowwise/layer_norm.hpp"
#include "ovu/rowwise/lifetimes.hpp"
#include "ovu/rowwise/residual_add.hpp"
#include "ovu/schedule.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

// Same Home-allocation builder as in the memory scenarios: live from live_from up to an exclusive
// live_until.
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

// The raw IEEE bit pattern of the float 1e-6, which is the form the planners take epsilon in.
const std::uint32_t EPSILON_1E_6 = std::bit_cast<std::uint32_t>(1e-6F);

TEST(Rowwise, affine_layer_norm_balances_non_divisible_rows) {
  // 729 rows in 12-row shards gives 60 full shards (720 rows) plus one shard of 9 rows, 61 in all.
  const Result<AffineLayerNormPlan> plan = plan_affine_layer_norm_f16({.rows = 729,
                                                                       .columns = 1152,
                                                                       .row_block_dimension = 12,
                                                                       .tile_count = 1472,
                                                                       .data_base = 0xa0000,
                                                                       .data_limit = 0xe8000,
                                                                       .epsilon_bits = EPSILON_1E_6});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // 1e-6 × 2^30 = 1e-6 × 1073741824 ≈ 1073.74, which the conversion rounds to 1074.
  EXPECT_EQ(epsilon_q30(1e-6F), 1074U);
  ASSERT_EQ(plan->input.size(), 61U);
  const auto rows = std::accumulate(plan->input.begin(), plan->input.end(), 0U,
                                    [](unsigned sum, const RowShardPlacement& shard) { return sum + shard.rows; });
  EXPECT_EQ(rows, 729U);
  EXPECT_EQ(plan->input.back().rows, 9U);
  for (std::uint16_t s = 0; s < 61; ++s) {
    EXPECT_EQ(plan->input[s].tile, s);
    // Every input shard starts at the data base of its own tile.
    EXPECT_EQ(plan->input[s].address, 0xa0000U);
  }

  // Tile 60 holds the least resident data (20736 bytes against 27648) and owns the affine block.
  ASSERT_EQ(plan->affine.size(), 2U);
  EXPECT_EQ(plan->affine[0].tile, 60U);
  // The two affine vectors of 1152 f16 values (2304 bytes each) fill the top of the data window:
  // 0xe8000 - 2 × 2304 = 0xe6e00.
  EXPECT_EQ(plan->affine[0].address, 0xe6e00U);
  EXPECT_EQ(plan->affine[1].address, 0xe6e00U + 2304);

  ASSERT_EQ(plan->output.size(), 61U);
  for (const RowShardPlacement& output : plan->output) {
    EXPECT_EQ(output.address % 8, 0U) << output;
    // Each output sits directly after its input shard: 12 × 1152 × 2 = 27648 = 0x6c00 bytes above
    // the base, or 9 × 1152 × 2 = 20736 = 0x5100 bytes on tile 60.
    EXPECT_EQ(output.address, output.tile == 60 ? 0xa5100U : 0xa6c00U) << output;
  }

  ASSERT_EQ(plan->schedule.phases.size(), 2U);
  const Phase::Exchange* exchange = plan->schedule.phases[0].exchange();
  ASSERT_NE(exchange, nullptr);
  // Tile 60 sends both affine vectors to each of the other 60 tiles: 60 × 2 = 120 transfers.
  EXPECT_EQ(exchange->transfers.size(), 120U);
  for (const Transfer& transfer : exchange->transfers) {
    EXPECT_EQ(transfer.bytes, 2304U);
    EXPECT_EQ(transfer.source_tile, 60U);
  }
  ASSERT_NE(plan->schedule.phases[1].compute(), nullptr);
  // The compute phase has one command per row shard.
  EXPECT_EQ(plan->schedule.phases[1].compute()->commands.size(), 61U);
  EXPECT_EQ(testing::verification_failures(plan->schedule), "");
}

TEST(Rowwise, appended_norm_reuses_storage_after_tensor_lifetime_ends) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
  schedule.allocations = {home(0, 0, 0xa0000, 128, 0, RESIDENT), home(1, 0, 0xb0000, 128, 0, RESIDENT)};
  // Ending tensor 0's lifetime frees 0xa0000, which is the only place the norm can fit in the
  // 192-byte window below.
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
  // Returns the size of the first allocation for the tensor, or 0 when the schedule has none.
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
  // The tensor's allocation is widened from phases 1..2 to the whole run, phase 0 to RESIDENT,
  // with nothing else changed.
  ASSERT_TRUE(make_tensors_resident(schedule, {TensorId{4}}).has_value());
  EXPECT_EQ(schedule.allocations, std::vector<Allocation>{home(4, 0, 0x80000, 128, 0, RESIDENT)});
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(Rowwise, row_sharded_add_stages_only_remote_sources) {
  // Each shard holds 4 rows × 16 f16 columns = 128 bytes.
  const auto shard = [](std::uint16_t tile, std::uint16_t row_start, std::uint64_t tensor, std::uint32_t address) {
    return RowShardPlacement{
        .tile = tile, .row_start = row_start, .rows = 4, .columns = 16, .tensor = TensorId{tensor}, .address = address};
  };
  const auto check = [](const Schedule& schedule, const std::vector<RowShardPlacement>& destination,
                        const Result<std::vector<RowShardPlacement>>& result, std::size_t first_staging) {
    ASSERT_TRUE(result.has_value()) << result.error();
    // The add works in place, so the returned placements must equal the destination placements.
    EXPECT_EQ(*result, destination);
    ASSERT_EQ(schedule.phases.size(), 2U);
    ASSERT_NE(schedule.phases[0].exchange(), nullptr);
    // Only the source on tile 2 is remote from its destination on tile 1; tile 0 already holds
    // both of its operands, so no transfer is made for it.
    EXPECT_EQ(schedule.phases[0].exchange()->transfers,
              (std::vector<Transfer>{{.source_tile = 2, .destination_tile = 1, .tensor = TensorId{3}, .bytes = 128}}));
    // Exactly one staging allocation is appended after the allocations the schedule already held,
    // so its index is their count.
    ASSERT_EQ(schedule.allocations.size(), first_staging + 1);
    EXPECT_EQ(schedule.allocations[first_staging],
              (Allocation{.tensor = TensorId{3},
                          .tile = 1,
                          .address = 0x50000,
                          .size = 128,
                          .live_from = 0,
                          .live_until = 1,
                          .kind = AllocationKind::exchange_staging(0)}));
    const Phase::Compute* compute = schedule.phases[1].compute();
    ASSERT_NE(compute, nullptr);
    ASSERT_EQ(compute->commands.size(), 2U);
    for (const KernelCommand& command : compute->commands) {
      EXPECT_EQ(command.specialization.operation, "add_f16");
      EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{32, 5, 2}));
    }
  };

  // As stated: every shard at 0x90000, a schedule with no phases and no allocations.
  {
    Schedule schedule;
    schedule.tile_count = 3;
    const std::vector<RowShardPlacement> destination = {shard(0, 0, 0, 0x90000), shard(1, 4, 1, 0x90000)};
    const std::vector<RowShardPlacement> source = {shard(0, 0, 2, 0x90000), shard(2, 4, 3, 0x90000)};
    const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
    check(schedule, destination, result, 0);
  }
  // The same add over a schedule that holds the four shards (the two on tile 0 apart), which
  // verifies and lowers.
  {
    Schedule schedule;
    schedule.tile_count = 3;
    const std::vector<RowShardPlacement> destination = {shard(0, 0, 0, 0x90000), shard(1, 4, 1, 0x90000)};
    // The tile-0 source moves to 0x90080, just past the 128-byte destination shard, so the two
    // shards on tile 0 no longer overlap and the schedule can verify.
    const std::vector<RowShardPlacement> source = {shard(0, 0, 2, 0x90080), shard(2, 4, 3, 0x90000)};
    for (const auto* list : {&destination, &source}) {
      for (const RowShardPlacement& s : *list) {
        schedule.allocations.push_back(home(s.tensor.value, s.tile, s.address, 128, 0, RESIDENT));
      }
    }
    const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
    // The four home allocations come first, so the staging allocation is at index 4.
    check(schedule, destination, result, 4);
    EXPECT_EQ(testing::verification_failures(schedule), "");
  }
}

TEST(Rowwise, blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime) {
  Schedule schedule;
  schedule.tile_count = 2;
  // Each home is 1664 bytes: 13 rows × 64 f16 columns.
  schedule.allocations = {home(0, 0, 0xa0000, 1664, 0, RESIDENT), home(1, 1, 0xa0000, 1664, 0, RESIDENT)};
  const std::vector<BlockPlacement> source = {
      {.tensor = TensorId{0}, .tile = 0, .address = 0xa0000, .block_row = 0, .block_column = 0, .row_start = 0,
       .rows = 13, .column_start = 0, .columns = 64},
      {.tensor = TensorId{1}, .tile = 1, .address = 0xa0000, .block_row = 0, .block_column = 1, .row_start = 0,
       .rows = 13, .column_start = 64, .columns = 64},
  };
  const Result<std::vector<BlockPlacement>> output =
      append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000);
  ASSERT_TRUE(output.has_value()) << output.error();
  ASSERT_EQ(output->size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    BlockPlacement expected = source[i];
    expected.tensor = TensorId{2 + i};
    // The offset is 0x680 = 1664, one source block.
    expected.address = 0xa0680;  // just above the source, which stays live
    EXPECT_EQ((*output)[i], expected);
  }
  // The GELU is appended as a single compute phase with one command per block, and each block
  // stays on its source tile.
  ASSERT_EQ(schedule.phases.size(), 1U);
  const Phase::Compute* compute = schedule.phases[0].compute();
  ASSERT_NE(compute, nullptr);
  ASSERT_EQ(compute->commands.size(), 2U);
  for (const KernelCommand& command : compute->commands) {
    EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{13, 2, 1}));
  }
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

}  // namespace
}  // namespace ovu
