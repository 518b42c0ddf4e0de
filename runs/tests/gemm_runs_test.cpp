// Blocked GEMM plans run on the simulated card give exactly the host evaluation's bits and stay
// within the rounding-error bound of the FP64 product; plans made wrong on purpose do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ovu/gemm/config.hpp"
#include "ovu/random.hpp"
#include "ovu/runs/runs.hpp"
#include "ovu/testing/card.hpp"

namespace ovu::runs {
namespace {

using testing::card;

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

TEST(GemmRuns, random_small_configurations_give_the_host_bits) {
  // Odd and ragged rows, several waves, a single tile, every data type and FP8 scale.
  std::mt19937_64 rng(2026);
  int ran = 0;
  for (int i = 0; i < 24; ++i) {
    const auto type_draw = uniform(rng, 0, 2);
    const GemmDataType type = type_draw == 0   ? GemmDataType::f32()
                              : type_draw == 1 ? GemmDataType::f16()
                                               : GemmDataType::f16_f8_weights(static_cast<std::int8_t>(uniform(rng, 0, 6)) - 3);
    const std::uint16_t micro = type_draw == 0 ? 8 : 16;
    const auto inner_block = static_cast<std::uint16_t>(micro * uniform(rng, 1, 4));
    const auto inner = static_cast<std::uint16_t>(inner_block * uniform(rng, 1, 3));
    const auto rows = static_cast<std::uint16_t>(uniform(rng, 12, 150));
    const auto columns = static_cast<std::uint16_t>(64 * uniform(rng, 1, 3));
    const auto row_block = static_cast<std::uint16_t>(uniform(rng, 12, 64));
    const auto tiles = static_cast<std::uint16_t>(uniform(rng, 1, 9));
    const BlockedGemmConfig config = gemm(rows, inner, columns, 64, inner_block, row_block, tiles, type);
    if (!plan_blocked_gemm(config)) continue;  // configurations the planner refuses are tested there
    RunOptions options;
    options.seed = static_cast<std::uint64_t>(i);
    expect_exact(config, options);
    ++ran;
  }
  EXPECT_GE(ran, 16);
}

TEST(GemmRuns, runs_are_the_same_on_any_number_of_threads) {
  const BlockedGemmConfig config = gemm(256, 128, 256, 64, 32, 24, 16, GemmDataType::f16());
  const Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto programs = plan->schedule.lower_tile_programs(card());
  ASSERT_TRUE(programs.has_value());
  std::vector<sim::RunReport> reports;
  std::vector<sim::Matrix> results;
  for (const unsigned threads : {1U, 3U}) {
    sim::Card board = std::move(*sim::Card::create(config.tile_count));
    ASSERT_TRUE(sim::write_blocks(board, sim::seeded_matrix(256, 128, 1, sim::ElementFormat::F16), plan->left, sim::A16));
    ASSERT_TRUE(sim::write_blocks(board, sim::seeded_matrix(128, 256, 2, sim::ElementFormat::F16), plan->right, sim::C16));
    const auto report = sim::run(board, plan->schedule, *programs, card(), sim::RunSettings{.threads = threads});
    ASSERT_TRUE(report.has_value()) << report.error();
    reports.push_back(*report);
    results.push_back(*sim::read_blocks(board, plan->output, sim::C16, 256, 256));
  }
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_TRUE(sim::compare_bits(results[0], results[1]).bits_equal);
}

// Runs a configuration with a mutation and expects it to run to a wrong result.
void expect_wrong(const BlockedGemmConfig& config, const Mutations& mutations) {
  const Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  RunOptions options;
  options.mutations = mutations;
  const sim::Result<PlanRun> r = run_blocked_gemm(*plan, config, card(), options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->comparison.bits_equal) << config;
}

// 64 x 128 x 64 on 2 tiles: A blocks (0, 0) and (0, 2) both live on tile 0, 8 KiB each.
BlockedGemmConfig two_tile_config() { return gemm(64, 128, 64, 64, 32, 64, 2, GemmDataType::f32()); }

TEST(GemmRuns, plans_made_wrong_on_purpose_give_wrong_numbers) {
  const BlockedGemmConfig config = two_tile_config();
  expect_exact(config);
  // Two resident A blocks of one tile trade addresses: the GEMM reads the wrong block.
  expect_wrong(config, Mutations{[](Schedule& s) {
    std::vector<Allocation*> left_blocks;
    for (Allocation& a : s.allocations) {
      if (a.tile == 0 && a.kind.is_home() && a.live_until == RESIDENT && a.tensor.value < 4) left_blocks.push_back(&a);
    }
    ASSERT_GE(left_blocks.size(), 2U);
    std::swap(left_blocks[0]->address, left_blocks[1]->address);
  }, {}});
  // The second inner block starts the accumulator afresh: the first block's products are lost.
  expect_wrong(config, Mutations{[](Schedule& s) {
    for (Phase& phase : s.phases) {
      if (auto* compute = phase.compute()) {
        for (KernelCommand& c : compute->commands) {
          if (c.specialization.role == "inner-block-1") {
            c.specialization.operation = "gemm_f32_init_small_rows";
          }
        }
      }
    }
  }, {}});
  // The evacuation runs before the last GEMM phase: the last inner block's products are lost.
  expect_wrong(config, Mutations{{}, [](std::vector<LoweredTileProgram>& programs) {
    for (LoweredTileProgram& program : programs) {
      auto& steps = program.steps;
      const auto last_exchange = std::find_if(steps.rbegin(), steps.rend(),
                                              [](const LoweredTileStep& step) { return step.exchange() != nullptr; });
      ASSERT_NE(last_exchange, steps.rend());
      const auto at = steps.rend() - last_exchange - 1;
      ASSERT_GT(at, 0);
      std::swap(steps[static_cast<std::size_t>(at)], steps[static_cast<std::size_t>(at - 1)]);
    }
  }});
}

}  // namespace
}  // namespace ovu::runs
