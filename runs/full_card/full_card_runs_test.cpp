// The whole-card scenario configurations run on the simulated card: the FP32 squares up to 4096
// and the 8-layer MLP. Built and run only in optimised builds (`scripts/test.sh release`): each
// simulates tens of billions of multiply-adds.
#include <gtest/gtest.h>

#include "ovu/gemm/config.hpp"
#include "ovu/runs/runs.hpp"

namespace ovu::runs {
namespace {

const exchange::Topology& card() {
  static const exchange::Topology topology = exchange::Topology::k770();
  return topology;
}

TEST(FullCardRuns, square_fp32_gemms_give_reference_matmul_bits) {
  for (const std::uint16_t d : {1920, 2048, 2304, 4096}) {
    const BlockedGemmConfig config{.rows = d, .inner_dimension = d, .columns = d, .block_dimension = 64,
                                   .inner_block_dimension = 32,
                                   .row_block_dimension = choose_gemm_row_block(d, 32, d, 64, 1472).value_or(0),
                                   .tile_count = 1472, .data_base = 0xa0000, .data_limit = 0xe8000,
                                   .data_type = GemmDataType::f32()};
    const Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    RunOptions options;
    options.check_error_bound = d <= 2048;
    const sim::Result<PlanRun> r = run_blocked_gemm(*plan, config, card(), options);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->comparison.bits_equal) << d << ": " << describe(r->comparison, r->got.values.size());
    EXPECT_LE(r->error_bound_ratio, 1.0) << d;
  }
}

TEST(FullCardRuns, eight_layer_mlp_scenario_gives_the_host_bits) {
  const BlockedMlpConfig config{.batch = 512, .width = 2048, .layers = 8, .block_dimension = 64,
                                .inner_block_dimension = 64,
                                .row_block_dimension = choose_gemm_row_block(512, 64, 2048, 64, 1472).value_or(0),
                                .tile_count = 1472, .data_base = 0xa0000, .data_limit = 0xe8000,
                                .data_type = GemmDataType::f32()};
  const Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  RunOptions options;
  options.check_error_bound = false;
  const sim::Result<PlanRun> r = run_blocked_mlp(*plan, config, card(), options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->comparison.bits_equal) << describe(r->comparison, r->got.values.size());
}

}  // namespace
}  // namespace ovu::runs
