// The whole-card scenario configurations run on the simulated card: the standard encoder layer,
// the FP32 squares up to 4096, the 8-layer MLP, the flash-attention scenarios and a 4096-row layer
// norm. Built and run only in
// optimised builds (`scripts/test.sh release`): each simulates billions of multiply-adds.
#include <gtest/gtest.h>

#include <bit>

#include "ovu/gemm/config.hpp"
#include "ovu/runs/encoder_layer.hpp"
#include "ovu/runs/runs.hpp"
#include "ovu/sim/data.hpp"
#include "ovu/testing/card.hpp"

namespace ovu::runs {
namespace {

using testing::card;

TEST(FullCardRuns, standard_encoder_layer_runs_without_seams_within_the_reference_bound) {
  const EncoderLayerConfig config{};  // sequence 512, hidden 1024, 16 heads, feed-forward 4096
  const Result<EncoderLayerPlan> plan = plan_encoder_layer(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_TRUE(plan->seams.empty());
  // The weights are sized from the same config as the plan. Their layer norms are made plain
  // below, which lets the run also compare with the host reference.
  const Result<EncoderWeights> weights = EncoderWeights::deterministic(
      {.sequence = config.sequence_length, .hidden = config.hidden_size, .heads = config.attention_heads,
       .feed_forward = config.feed_forward_size});
  ASSERT_TRUE(weights.has_value());
  // One EncoderLayerValues for the single planned layer; the input is a seeded F16 matrix of
  // sequence × hidden values built with 1.
  const sim::Result<EncoderLayerRun> r = run_encoder_layers(
      *plan, config, sim::seeded_matrix(config.sequence_length, config.hidden_size, 1, sim::ElementFormat::F16),
      {plain_layer_values(*weights, config.hidden_size)}, card());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->comparison.bits_equal) << describe(r->comparison, r->got.values.size());
  // With plain layer norms and compare_reference left at its default, the reference comparison is
  // filled in; the assert keeps the next line from dereferencing an empty optional.
  ASSERT_TRUE(r->reference.has_value());
  EXPECT_TRUE(r->reference->within) << r->reference->largest_absolute << " against " << r->reference->bound;
}

TEST(FullCardRuns, square_fp32_gemms_give_reference_matmul_bits) {
  for (const std::uint16_t d : {1920, 2048, 2304, 4096}) {
    // value_or(0) supplies 0 when choose_gemm_row_block gives no block, leaving plan_blocked_gemm
    // to accept or reject the config under the assert below.
    const BlockedGemmConfig config{.rows = d, .inner_dimension = d, .columns = d, .block_dimension = 64,
                                   .inner_block_dimension = 32,
                                   .row_block_dimension = choose_gemm_row_block(d, 32, d, 64, 1472).value_or(0),
                                   .tile_count = 1472, .data_base = 0xa0000, .data_limit = 0xe8000,
                                   .data_type = GemmDataType::f32()};
    const Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    RunOptions options;
    // The reference error bound is checked only for 1920 and 2048; the bit comparison covers every
    // size.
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
  // Only the bit comparison with the host evaluation is checked for the MLP.
  options.check_error_bound = false;
  const sim::Result<PlanRun> r = run_blocked_mlp(*plan, config, card(), options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->comparison.bits_equal) << describe(r->comparison, r->got.values.size());
}

// Builds a 16-head attention config on 1472 tiles. A query_block of 0 is passed through unchanged,
// which the automatic-blocking scenarios use.
FlashAttentionConfig attention(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden,
                               std::uint16_t query_block) {
  return {.batch_size = batch, .query_sequence_length = 0, .sequence_length = sequence, .hidden_size = hidden,
          .attention_heads = 16, .query_block_rows = query_block, .key_block_rows = 0, .tile_count = 1472,
          .data_base = 0xa0000, .data_limit = 0xe8000};
}

// An ASSERT in this void helper returns only from the helper, so a failing configuration inside a
// loop still lets the rest run; streaming config names the one that failed.
void expect_attention_exact(const FlashAttentionConfig& config) {
  const Result<FlashAttentionPlan> plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << config << ": " << plan.error();
  const sim::Result<PlanRun> r = run_flash_attention(*plan, config, card());
  ASSERT_TRUE(r.has_value()) << config << ": " << r.error();
  EXPECT_TRUE(r->comparison.bits_equal) << config << ": " << describe(r->comparison, r->got.values.size());
  EXPECT_LE(r->error_bound_ratio, 1.0) << config;
}

TEST(FullCardRuns, attention_shard_scenarios_give_the_host_bits) {
  // Hidden 768, 1024 and 1152 (head dimensions 48, 64, 72) at batch 1, 2 and 5, 128 rows.
  for (const std::uint16_t hidden : {768, 1024, 1152}) {
    // Nine configurations: three hidden sizes times three batch sizes, each with a 128-row
    // sequence and 16-row query blocks.
    for (const std::uint16_t batch : {1, 2, 5}) expect_attention_exact(attention(batch, 128, hidden, 16));
  }
}

TEST(FullCardRuns, automatic_query_blocking_scenario_gives_the_host_bits) {
  // 1408 tasks of 24 and 23 rows.
  expect_attention_exact(attention(8, 256, 1024, 0));
}

TEST(FullCardRuns, long_sequence_scenario_gives_the_host_bits) {
  // 1376 tasks of 12 rows, 11 key blocks of 94 and 93 rows per head on the head's task tiles.
  expect_attention_exact(attention(1, 1024, 1152, 0));
}

TEST(FullCardRuns, wide_layer_norm_gives_the_host_bits) {
  // 4096 rows of 1024 in shards of 3 rows over 1366 tiles.
  const AffineLayerNormConfig config{.rows = 4096, .columns = 1024, .row_block_dimension = 3, .tile_count = 1472,
                                     .data_base = 0xa0000, .data_limit = 0xe8000,
                                     .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5F)};
  const Result<AffineLayerNormPlan> plan = plan_affine_layer_norm_f16(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const sim::Result<PlanRun> r = run_affine_layer_norm(*plan, config, card());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->comparison.bits_equal) << describe(r->comparison, r->got.values.size());
  EXPECT_LE(r->error_bound_ratio, 1.0);
}

}  // namespace
}  // namespace ovu::runs
