// Self-check scenario for the blocked MLP planner.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "ovu/gemm/config.hpp"
#include "ovu/mlp/mlp.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

TEST(Mlp, composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries) {
  const std::optional<std::uint16_t> row_block = choose_gemm_row_block(512, 64, 2048, 64, 1472);
  // The planner's row block is taken from this call, so the plan below depends on it returning 13.
  ASSERT_EQ(row_block, 13);
  const BlockedMlpConfig config{.batch = 512,
                                .width = 2048,
                                .layers = 8,
                                .block_dimension = 64,
                                .inner_block_dimension = 64,
                                .row_block_dimension = *row_block,
                                .tile_count = 1472,
                                .data_base = 0xa0000,
                                .data_limit = 0xe8000,
                                .data_type = GemmDataType::f32()};
  const Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->weights.size(), 8U);
  ASSERT_EQ(plan->input.size(), plan->output.size());
  // 512 rows in 13-row blocks gives 40 block rows (the last one short), and 2048 columns in
  // 64-column blocks gives 32 block columns: 40 × 32 = 1280 blocks.
  EXPECT_EQ(plan->output.size(), 1280U);
  for (std::size_t i = 0; i < plan->input.size(); ++i) {
    const BlockPlacement& in = plan->input[i];
    const BlockPlacement& out = plan->output[i];
    // Input and output blocks pair up by index and cover the same rows and columns, so a layer's
    // output can serve as the next layer's input.
    EXPECT_EQ(std::tie(in.row_start, in.rows, in.column_start, in.columns),
              std::tie(out.row_start, out.rows, out.column_start, out.columns))
        << i;
  }

  const Schedule& s = plan->schedule;
  std::size_t gelu_phases = 0;
  std::size_t copy_phases = 0;
  std::size_t commands_without_home = 0;
  // (tensor, tile) pairs that have a Home allocation.
  std::set<std::pair<std::uint64_t, std::uint16_t>> homes;
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_home()) homes.emplace(a.tensor.value, a.tile);
    // Only allocations at or above the data base are checked against the data limit; lower
    // addresses are not bounded here.
    if (a.address >= 0xa0000) {
      EXPECT_LE(std::uint64_t{a.address} + a.size, 0xe8000U) << a;
    }
  }
  for (const Phase& phase : s.phases) {
    const auto* compute = phase.compute();
    if (compute == nullptr) continue;
    // Reports whether any command in this compute phase runs the named kernel operation.
    const auto runs = [&](std::string_view operation) {
      return std::ranges::any_of(compute->commands,
                                 [&](const KernelCommand& c) { return c.specialization.operation == operation; });
    };
    // Eight layers should yield one GELU phase each.
    gelu_phases += runs("gelu_c16_to_a8") ? 1 : 0;
    copy_phases += runs("copy_u64") ? 1 : 0;
    for (const KernelCommand& c : compute->commands) {
      // Each command must write a tensor that has a Home allocation on that same tile.
      commands_without_home += homes.contains({c.output.value, c.tile}) ? 0 : 1;
    }
  }
  EXPECT_EQ(gelu_phases, 8U);
  EXPECT_EQ(copy_phases, 1U);
  EXPECT_EQ(commands_without_home, 0U);
  // An empty string from the verifier means it found no failures.
  EXPECT_EQ(testing::verification_failures(s), "");
}

}  // namespace
}  // namespace ovu
