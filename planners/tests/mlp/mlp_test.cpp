// The blocked MLP planner: fused layer boundaries, the final transition and their failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ovu/mlp/mlp.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

// Only the layer count, tile count and data type vary. Batch 24 in row blocks of 12 by width 128
// in blocks of 64 gives a 2 x 2 grid of output blocks, and the 64-wide inner block splits the
// 128-wide reduction into 2 inner blocks.
BlockedMlpConfig small_mlp(std::uint16_t layers, std::uint16_t tiles, GemmDataType type = GemmDataType::f32()) {
  return BlockedMlpConfig{.batch = 24,
                          .width = 128,
                          .layers = layers,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = 12,
                          .tile_count = tiles,
                          .data_base = 0xa0000,
                          .data_limit = 0xe8000,
                          .data_type = type};
}

// Turns the schedule into one string per phase, "exchange" for exchange phases and the first
// command's operation for compute phases, with "-" for a compute phase that has no commands. Only
// the leading command is read, so a phase that mixes operations shows just its first.
std::vector<std::string> compute_operations(const Schedule& schedule) {
  std::vector<std::string> operations;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      operations.push_back(compute->commands.empty() ? "-" : compute->commands.front().specialization.operation);
    } else {
      operations.push_back("exchange");
    }
  }
  return operations;
}

TEST(BlockedMlp, FusesLayersThroughOneExchangeAndOneGelu) {
  // 2 x 2 output blocks on 8 tiles: one wave per layer, 2 inner blocks.
  const Result<BlockedMlpPlan> plan = plan_blocked_mlp(small_mlp(2, 8));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Each layer runs an init GEMM and an accumulate GEMM, one per inner block, behind exchanges,
  // then GeLU. After the last layer a copy_u64 phase stores the result, and the final exchange
  // feeds the last GeLU.
  EXPECT_EQ(compute_operations(plan->schedule),
            (std::vector<std::string>{"exchange", "gemm_f32_init_small_rows", "exchange", "gemm_f32_accumulate_small_rows",
                                      "exchange", "gelu_c16_to_a8", "exchange", "gemm_f32_init_small_rows", "exchange",
                                      "gemm_f32_accumulate_small_rows", "exchange", "copy_u64", "exchange",
                                      "gelu_c16_to_a8"}));
  // Phase 7 is the second layer's init GEMM, and phase 5 is the first layer's GeLU.
  const KernelCommand& gemm = plan->schedule.phases[7].compute()->commands[0];
  EXPECT_EQ(gemm.metadata.at("layer"), "1");
  EXPECT_EQ(gemm.metadata.at("label"), "MLP layer 1: GEMM block (0, 0) inner block 0");
  // The second GeLU command covers output block (0, 1); its first argument is its 12 rows, and its
  // shape is one 12-row, 64-column block.
  const KernelCommand& gelu = plan->schedule.phases[5].compute()->commands[1];
  EXPECT_EQ(gelu.specialization.role, "layer-0");
  EXPECT_EQ(gelu.arguments, (std::vector<std::uint32_t>{12, 2, 0}));
  EXPECT_EQ(gelu.specialization.shape, (std::vector<std::uint64_t>{12, 64}));
  EXPECT_EQ(gelu.metadata, (std::map<std::string, std::string>{{"label", "MLP layer 0 GeLU"},
                                                               {"layer", "0"},
                                                               {"rows", "12"},
                                                               {"columns", "64"},
                                                               {"output_block_row", "0"},
                                                               {"output_block_column", "1"}}));
  // One input and one output placement are expected for each of the 2 x 2 blocks.
  EXPECT_EQ(plan->input.size(), 4U);
  EXPECT_EQ(plan->output.size(), 4U);
  EXPECT_EQ(testing::verification_failures(plan->schedule), "");
}

TEST(BlockedMlp, SingleLayerKeepsItsStoreBeforeTheFinalTransition) {
  const Result<BlockedMlpPlan> plan = plan_blocked_mlp(small_mlp(1, 8, GemmDataType::f16()));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::vector<std::string> operations = compute_operations(plan->schedule);
  ASSERT_GE(operations.size(), 4U);
  // The store comes two phases before the end, with the final exchange between it and the FP16
  // GeLU.
  EXPECT_EQ(operations[operations.size() - 3], "copy_u64");
  EXPECT_EQ(operations.back(), "gelu_f16_c16_to_a16");
  for (const Transfer& t : plan->schedule.phases[plan->schedule.phases.size() - 2].exchange()->transfers) {
    // Each transfer moves one whole block: 12 rows * 64 columns * 2 bytes = 1536.
    EXPECT_EQ(t.bytes, 12U * 64 * 2);
  }
  EXPECT_EQ(testing::verification_failures(plan->schedule), "");
}

TEST(BlockedMlp, MultiWaveLayersFuseOnlyWhenLast) {
  // 4 output blocks on 3 tiles need two waves.
  const Result<BlockedMlpPlan> fused = plan_blocked_mlp(small_mlp(2, 3));
  // With two layers the first layer's accumulators must be forwarded, and two waves are refused.
  ASSERT_FALSE(fused.has_value());
  EXPECT_EQ(fused.error(), CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM"));

  // One layer plans: its final transition sends two blocks to one tile, staged one after the other.
  const Result<BlockedMlpPlan> single = plan_blocked_mlp(small_mlp(1, 3));
  ASSERT_TRUE(single.has_value()) << single.error();
  const Schedule& s = single->schedule;
  // The second-last phase is the final transition exchange, and its staging allocations are
  // grouped by receiving tile.
  const std::uint64_t exchange = s.phases.size() - 2;
  std::map<std::uint16_t, std::vector<std::uint32_t>> staged;
  for (const Allocation& a : s.allocations) {
    if (a.kind == AllocationKind::exchange_staging(exchange)) staged[a.tile].push_back(a.address);
  }
  EXPECT_TRUE(std::ranges::any_of(staged, [](const auto& entry) {
    // In FP32 a block is 12 * 64 * 4 = 3072 bytes, so a tile receiving two blocks stages them at
    // 0x50000 and 0x50c00.
    return entry.second == std::vector<std::uint32_t>{0x50000, 0x50000 + 12 * 64 * 4};
  }));
  EXPECT_EQ(testing::verification_failures(s), "");
}

TEST(BlockedMlp, RefusesWindowsPastTileSramOrOverTheExchangeWindow) {
  const std::string misfit = "GEMM operands do not fit their required OVU21 memory elements";
  // The transition stages received activations from 0x50000 up: a window there would be overwritten.
  const BlockedMlpConfig staged_over{.batch = 96,
                                     .width = 128,
                                     .layers = 1,
                                     .block_dimension = 64,
                                     .inner_block_dimension = 16,
                                     .row_block_dimension = 12,
                                     .tile_count = 5,
                                     .data_base = 0x50000,
                                     .data_limit = 0xe8000,
                                     .data_type = GemmDataType::f32()};
  const Result<BlockedMlpPlan> over = plan_blocked_mlp(staged_over);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), CompileError::memory(misfit).with_note("data window 0x50000..0xe8000 overlaps the exchange "
                                                                 "window 0x50000..0x58000 where blocks are staged"));
  BlockedMlpConfig past = small_mlp(2, 8);
  // A limit of 0xffffffff is refused even though the base and the other fields match the planning
  // configuration.
  past.data_limit = 0xffffffff;
  const Result<BlockedMlpPlan> beyond = plan_blocked_mlp(past);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(),
            CompileError::memory(misfit).with_note("data limit 0xffffffff lies past the end of tile SRAM at 0xe8000"));
}

TEST(BlockedMlp, RefusesActivationBlocksLargerThanOneTransfer) {
  // 128 rows of 64 FP32 columns: 32768-byte accumulators, sent whole to the final output blocks.
  BlockedMlpConfig config = small_mlp(1, 8);
  config.batch = 128;
  config.row_block_dimension = 128;
  config.inner_block_dimension = 16;
  const Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), CompileError::graph("32768-byte MLP activation blocks (128 rows of 64 columns) exceed one "
                                              "exchange transfer of 16592 bytes: use a smaller row block"));
  config.row_block_dimension = 64;
  const Result<BlockedMlpPlan> halves = plan_blocked_mlp(config);
  ASSERT_TRUE(halves.has_value()) << halves.error();
  EXPECT_EQ(testing::verification_failures(halves->schedule), "");
}

TEST(BlockedMlp, RejectsBadConfigurationsAndTransitions) {
  const Result<BlockedMlpPlan> none = plan_blocked_mlp(small_mlp(0, 8));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), CompileError::graph("blocked MLP requires at least one layer"));

  BlockedMlpConfig cramped = small_mlp(2, 8);
  // The window shrinks to 0x6000 bytes, and only the memory error kind is checked.
  cramped.data_limit = 0xa6000;
  const Result<BlockedMlpPlan> exhausted = plan_blocked_mlp(cramped);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind(), CompileErrorKind::Memory);

  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  const BlockPlacement a{.tensor = TensorId{1}, .tile = 0, .address = 0, .block_row = 0, .block_column = 0,
                         .row_start = 0, .rows = 12, .column_start = 0, .columns = 64};
  BlockPlacement taller = a;
  taller.rows = 13;
  // One source with no destinations trips the count check; with 12 rows against 13, the same count
  // trips the layout check.
  const Status counts = mlp::append_activation_transition(phases, allocations, {a}, {}, 0, GemmDataType::f32());
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error(), CompileError::graph("MLP activation block counts differ between layers"));
  const Status layouts = mlp::append_activation_transition(phases, allocations, {a}, {taller}, 0, GemmDataType::f32());
  ASSERT_FALSE(layouts.has_value());
  EXPECT_EQ(layouts.error(), CompileError::graph("MLP activation block layouts differ between layers"));

  // 32 KiB of received blocks fill tile 1's window; one more does not fit.
  std::vector<BlockPlacement> sources;
  std::vector<BlockPlacement> destinations;
  // Eleven distinct FP32 blocks of 3072 bytes on tile 0 are sent to tile 1: 33792 bytes, more than
  // the 0x8000-byte window 0x50000..0x58000.
  for (std::uint16_t i = 0; i < 11; ++i) {
    BlockPlacement from = a;
    from.tensor = TensorId{10U + i};
    from.row_start = static_cast<std::uint16_t>(12 * i);
    BlockPlacement to = from;
    to.tensor = TensorId{100U + i};
    to.tile = 1;
    sources.push_back(from);
    destinations.push_back(to);
  }
  const Status full = mlp::append_activation_transition(phases, allocations, sources, destinations, 0,
                                                        GemmDataType::f32());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), CompileError::graph("MLP transition staging exhausts tile 1 exchange window"));
}

}  // namespace
}  // namespace ovu
