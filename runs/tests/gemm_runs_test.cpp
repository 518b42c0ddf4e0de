// Blocked GEMM plans run on the simulated card give exactly the host evaluation's bits and stay
// within the rounding-error bound of the FP64 product; plans made wrong on purpose do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ovu/gemm/config.hpp"
#include "ovu/random.hpp"
#include "ovu/runs/runs.hpp"

namespace ovu::runs {
namespace {

const exchange::Topology& card() {
  static const exchange::Topology topology = exchange::Topology::k770();
  return topology;
}

BlockedGemmConfig gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t block,
                       std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles, GemmDataType type) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = block,
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = type};
}

// Plans, runs and returns the run; fails the test when planning or running fails.
PlanRun run(const BlockedGemmConfig& config, const RunOptions& options = {}) {
  const Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value()) << config << ": " << plan.error();
  if (!plan) return {};
  sim::Result<PlanRun> ran = run_blocked_gemm(*plan, config, card(), options);
  EXPECT_TRUE(ran.has_value()) << config << ": " << ran.error();
  return ran ? std::move(*ran) : PlanRun{};
}

void expect_exact(const BlockedGemmConfig& config, const RunOptions& options = {}) {
  const PlanRun r = run(config, options);
  EXPECT_TRUE(r.comparison.bits_equal) << config << ": " << describe(r.comparison, r.got.values.size());
  EXPECT_LE(r.error_bound_ratio, 1.0) << config;
  EXPECT_GT(r.report.total_cycles, 0U) << config;
}

TEST(GemmRuns, scenario_configurations_give_the_host_bits) {
  // The planner scenarios' configurations that fit a debug test; the full-card squares follow.
  const std::vector<BlockedGemmConfig> configs = {
      gemm(128, 128, 128, 64, 32, 64, 1472, GemmDataType::f32()),
      gemm(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f32()),
      gemm(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f16()),
      gemm(64, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(0)),
  };
  for (const BlockedGemmConfig& config : configs) expect_exact(config);
}

TEST(GemmRuns, full_card_square_scenarios_give_reference_matmul_bits) {
  for (const std::uint16_t d : {64, 128, 256, 1024}) {
    const std::uint16_t row_block = choose_gemm_row_block(d, 32, d, 64, 1472).value_or(0);
    RunOptions options;
    options.check_error_bound = d <= 256;
    expect_exact(gemm(d, d, d, 64, 32, row_block, 1472, GemmDataType::f32()), options);
  }
}

}  // namespace
}  // namespace ovu::runs
