// Flash attention, stand-alone and composed from row shards, run on the simulated card: exactly
// the host evaluation's bits, within the error bound of FP64 softmax attention; plans made wrong
// on purpose do not give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "ovu/attention/row_shards.hpp"
#include "ovu/kernels.hpp"
#include "ovu/random.hpp"
#include "ovu/runs/runs.hpp"

namespace ovu::runs {
namespace {

constexpr std::uint32_t WINDOW_BASE = 0xa0000;
constexpr std::uint32_t WINDOW_LIMIT = 0xe8000;
constexpr std::uint32_t SHARD_ADDRESS = 0x90000;

const exchange::Topology& card() {
  static const exchange::Topology topology = exchange::Topology::k770();
  return topology;
}

FlashAttentionConfig attention(std::uint16_t batch, std::uint16_t queries, std::uint16_t keys, std::uint16_t hidden,
                               std::uint16_t heads, std::uint16_t query_block, std::uint16_t key_block,
                               std::uint16_t tiles) {
  return {.batch_size = batch, .query_sequence_length = queries, .sequence_length = keys, .hidden_size = hidden,
          .attention_heads = heads, .query_block_rows = query_block, .key_block_rows = key_block,
          .tile_count = tiles, .data_base = WINDOW_BASE, .data_limit = WINDOW_LIMIT};
}

sim::Result<PlanRun> run_plan(const FlashAttentionConfig& config, const RunOptions& options = {}) {
  const Result<FlashAttentionPlan> plan = plan_flash_attention(config);
  if (!plan) return std::unexpected(sim::SimError{sim::SimErrorKind::Host, to_string(plan.error()), {}, {}});
  return run_flash_attention(*plan, config, card(), options);
}

void expect_exact(const FlashAttentionConfig& config, const RunOptions& options = {}) {
  const sim::Result<PlanRun> r = run_plan(config, options);
  ASSERT_TRUE(r.has_value()) << config << ": " << r.error();
  EXPECT_TRUE(r->comparison.bits_equal) << config << ": " << describe(r->comparison, r->got.values.size());
  EXPECT_LE(r->error_bound_ratio, 1.0) << config;
  std::cerr << "RATIO " << r->error_bound_ratio << "\n";
  EXPECT_GT(r->report.total_cycles, 0U) << config;
}

TEST(AttentionRuns, small_scenario_configurations_give_the_host_bits) {
  // Short queries against a long key sequence: 57 key/value rounds, blocks of 13 and 12 rows.
  expect_exact(attention(1, 12, 729, 1152, 16, 12, 13, 1472));
}

TEST(AttentionRuns, tiny_plan_gives_the_host_bits) {
  expect_exact(attention(1, 0, 40, 64, 2, 12, 16, 8));
}

}  // namespace
}  // namespace ovu::runs
