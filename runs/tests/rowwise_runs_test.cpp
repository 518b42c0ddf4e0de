// The row-wise operators run on the simulated card: the affine layer norm, the residual add and
// the blocked GELU give exactly the host evaluation's bits and stay within their FP64 bounds; a
// layer norm whose affine row is staged on the wrong tile does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <random>

#include "ovu/random.hpp"
#include "ovu/rowwise/blocked_gelu.hpp"
#include "ovu/rowwise/lifetimes.hpp"
#include "ovu/rowwise/residual_add.hpp"
#include "ovu/runs/runs.hpp"
#include "ovu/testing/card.hpp"
#include "run_fixtures.hpp"

namespace ovu::runs {
namespace {

// The configurations take epsilon as the raw bits of an IEEE single, so bit_cast passes 1e-6F
// exactly. The appended norm test hands the same bits to the planner and to the run, so both use
// one epsilon.
const std::uint32_t EPSILON_1E_6 = std::bit_cast<std::uint32_t>(1e-6F);

using testing::card;
using fixtures::resident_home;

// Checks one finished run: it must have succeeded, match the host evaluation bit for bit, stay
// within its FP64 error bound, and have launched at least one kernel. The last check stops an
// empty run from passing on a trivial comparison. An ASSERT here returns only from this helper,
// and the rest of the test goes on.
void expect_exact(const sim::Result<PlanRun>& r, const std::string& what) {
  ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
  EXPECT_TRUE(r->comparison.bits_equal) << what << ": " << describe(r->comparison, r->got.values.size());
  EXPECT_LE(r->error_bound_ratio, 1.0) << what;
  EXPECT_GT(r->report.kernel_invocations, 0U) << what;
}

// Uses the same staging window, 0xa0000 to 0xe8000, as the shared fixture constants.
AffineLayerNormConfig norm(std::uint16_t rows, std::uint16_t columns, std::uint16_t row_block, std::uint16_t tiles,
                           float epsilon = 1e-6F) {
  return {.rows = rows, .columns = columns, .row_block_dimension = row_block, .tile_count = tiles,
          .data_base = 0xa0000, .data_limit = 0xe8000, .epsilon_bits = std::bit_cast<std::uint32_t>(epsilon)};
}

// Plans first, because a config the planner refuses would give no plan to run. The seed picks the
// data, and the config's printed form labels any failure.
void expect_norm_exact(const AffineLayerNormConfig& config, std::uint64_t seed = 1) {
  const Result<AffineLayerNormPlan> plan = plan_affine_layer_norm_f16(config);
  ASSERT_TRUE(plan.has_value()) << config << ": " << plan.error();
  RunOptions options;
  options.seed = seed;
  expect_exact(run_affine_layer_norm(*plan, config, card(), options), ::testing::PrintToString(config));
}

// Only 61 of the 1472 tiles hold a shard, so most tiles compute nothing.
TEST(RowwiseRuns, layer_norm_scenario_gives_the_host_bits) {
  // 729 rows of 1152 in 61 shards on 1472 tiles, the last of 9 rows; the affine block on tile 60.
  expect_norm_exact(norm(729, 1152, 12, 1472));
}

// Tensor 0 takes 128 bytes at 0xa0000. The staging window passed below is the 192 bytes from
// 0xa0000 to 0xa00c0, so it begins on tensor 0's storage. The norm can only stage there once that
// tensor's lifetime has ended.
TEST(RowwiseRuns, appended_norm_over_reused_storage_gives_the_host_bits) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
  schedule.allocations = {resident_home(0, 0, 0xa0000, 128), resident_home(1, 0, 0xb0000, 128)};
  // Ending tensor 0's lifetime must come before the append; otherwise its bytes would still count
  // as live inside the window.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{0}}).has_value());
  // 4 rows of 16 f16 values make 128 bytes, the size of tensor 1's home.
  const std::vector<RowShardPlacement> input = {
      {.tile = 0, .row_start = 0, .rows = 4, .columns = 16, .tensor = TensorId{1}, .address = 0xb0000}};
  const Result<AppendedAffineLayerNorm> appended = append_affine_layer_norm_f16(
      schedule, input, {.data_base = 0xa0000, .data_limit = 0xa00c0, .epsilon_bits = EPSILON_1E_6});
  ASSERT_TRUE(appended.has_value()) << appended.error();
  expect_exact(run_appended_layer_norm(schedule, input, *appended, EPSILON_1E_6, card()), "appended norm");
}

TEST(RowwiseRuns, random_small_layer_norms_give_the_host_bits) {
  // Ragged last shards, one tile, one row, wide rows and epsilons from tiny to just below 2^-10.
  std::mt19937_64 rng(722);
  for (int i = 0; i < 12; ++i) {
    // Columns are a multiple of 16, from 16 to 768.
    const auto columns = static_cast<std::uint16_t>(16 * uniform(rng, 1, 48));
    const auto rows = static_cast<std::uint16_t>(uniform(rng, 1, 60));
    // A row block that does not divide the row count leaves a ragged last shard.
    const auto row_block = static_cast<std::uint16_t>(uniform(rng, 1, rows));
    // Rounds the shard count up and adds up to three spare tiles, so every shard has a tile. For
    // example, 50 rows in blocks of 12 give 5 shards on 5 to 8 tiles.
    const auto tiles = static_cast<std::uint16_t>((rows + row_block - 1) / row_block + uniform(rng, 0, 3));
    // Epsilon is a power of two no larger than 2^-11.
    const float epsilon = std::ldexp(1.0F, -static_cast<int>(uniform(rng, 11, 28)));
    // Seeding each case with its index keeps its data repeatable while varying it between cases.
    expect_norm_exact(norm(rows, columns, row_block, tiles, epsilon), static_cast<std::uint64_t>(i));
  }
}

// Moves the staging of affine row 1 bound for the first remote shard tile onto `other`, together
// with its transfer: that shard reads a row that never arrived.
void stage_affine_row_on(Schedule& schedule, TensorId row, std::uint16_t other) {
  // Relies on the staging transfers sitting in the schedule's first phase.
  Phase::Exchange* exchange = schedule.phases[0].exchange();
  ASSERT_NE(exchange, nullptr);
  for (Transfer& transfer : exchange->transfers) {
    if (transfer.tensor != row) continue;
    for (Allocation& a : schedule.allocations) {
      // Only the staging copies on the transfer's destination move. The home allocation stays, so
      // the row's source data is still there to send.
      if (a.tensor == row && a.tile == transfer.destination_tile && a.kind != AllocationKind::home()) a.tile = other;
    }
    transfer.destination_tile = other;
    // Stops after the first matching transfer, so only one shard loses its row.
    return;
  }
  FAIL() << "no transfer of the affine row";
}

TEST(RowwiseRuns, an_affine_row_staged_for_the_wrong_tile_gives_wrong_numbers) {
  // 24 rows in blocks of 8 give 3 shards on 4 tiles.
  const AffineLayerNormConfig config = norm(24, 64, 8, 4);
  const Result<AffineLayerNormPlan> plan = plan_affine_layer_norm_f16(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The unchanged plan must pass first. This shows that the later mismatch comes from the
  // mutation.
  expect_exact(run_affine_layer_norm(*plan, config, card()), "unchanged");
  // Shards on tiles 0, 1, 2; tile 3 holds no shard and computes nothing.
  RunOptions options;
  const TensorId shift_row = plan->affine[1].tensor;
  // The mutation edits the schedule inside the run, before it executes. The lambda captures
  // shift_row by reference, and shift_row outlives the run.
  options.mutations.schedule = [&](Schedule& s) { stage_affine_row_on(s, shift_row, 3); };
  const sim::Result<PlanRun> r = run_affine_layer_norm(*plan, config, card(), options);
  // The mutated schedule must still run to completion. Only its numbers are expected to differ.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->comparison.bits_equal);
}

TEST(RowwiseRuns, residual_add_scenario_gives_the_host_bits) {
  // Destination shards on tiles 0 and 1; sources on tile 0 (read in place) and tile 2 (staged).
  const auto shard = [](std::uint16_t tile, std::uint16_t row_start, std::uint64_t tensor, std::uint32_t address) {
    // 4 rows of 16 f16 values are 128 bytes, matching the homes made below. The tile 0 source at
    // 0x90080 sits right after the destination's 128 bytes there, so the two do not overlap.
    return RowShardPlacement{.tile = tile, .row_start = row_start, .rows = 4, .columns = 16,
                             .tensor = TensorId{tensor}, .address = address};
  };
  Schedule schedule;
  schedule.tile_count = 3;
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 0, 0x90000), shard(1, 4, 1, 0x90000)};
  const std::vector<RowShardPlacement> source = {shard(0, 0, 2, 0x90080), shard(2, 4, 3, 0x90000)};
  for (const auto* list : {&destination, &source}) {
    // Registers a resident home for every shard, so the appended add finds the storage of both
    // operands.
    for (const RowShardPlacement& s : *list) schedule.allocations.push_back(resident_home(s.tensor.value, s.tile, s.address, 128));
  }
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  expect_exact(run_residual_add(schedule, destination, source, card()), "residual add");
}

TEST(RowwiseRuns, residual_add_with_several_remote_sources_on_one_tile_gives_the_host_bits) {
  // Three destination shards on tile 0, their sources spread over tiles 1 and 2 in another order.
  Schedule schedule;
  schedule.tile_count = 3;
  std::vector<RowShardPlacement> destination;
  std::vector<RowShardPlacement> source;
  const std::uint16_t rows[] = {5, 3, 6};
  std::uint16_t start = 0;
  for (std::uint16_t i = 0; i < 3; ++i) {
    destination.push_back({.tile = 0, .row_start = start, .rows = rows[i], .columns = 48, .tensor = TensorId{i},
                           .address = static_cast<std::uint32_t>(0x90000 + 0x1000 * i)});
    // Sources for shards 0, 1 and 2 go to tiles 1, 2 and 1, so tile 1 holds two remote sources.
    source.push_back({.tile = static_cast<std::uint16_t>(1 + i % 2), .row_start = start, .rows = rows[i], .columns = 48,
                      .tensor = TensorId{10U + i}, .address = static_cast<std::uint32_t>(0x90000 + 0x1000 * i)});
    start = static_cast<std::uint16_t>(start + rows[i]);
  }
  for (const auto* list : {&destination, &source}) {
    for (const RowShardPlacement& s : *list) {
      // 48 f16 columns are 96 bytes per row.
      schedule.allocations.push_back(resident_home(s.tensor.value, s.tile, s.address, s.rows * 96U));
    }
  }
  // After the reversal, the 5-row destination sits beside the 6-row source by position. The test
  // can only pass if shards are matched by their rows, not by their place in the list.
  std::ranges::reverse(source);
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  expect_exact(run_residual_add(schedule, destination, source, card()), "residual add");
}

TEST(RowwiseRuns, blocked_gelu_scenario_gives_the_host_bits) {
  Schedule schedule;
  schedule.tile_count = 2;
  // Each block is 13 rows of 64 f16 values, or 1664 bytes.
  schedule.allocations = {resident_home(0, 0, 0xa0000, 1664), resident_home(1, 1, 0xa0000, 1664)};
  const std::vector<BlockPlacement> source = {
      {.tensor = TensorId{0}, .tile = 0, .address = 0xa0000, .block_row = 0, .block_column = 0, .row_start = 0,
       .rows = 13, .column_start = 0, .columns = 64},
      {.tensor = TensorId{1}, .tile = 1, .address = 0xa0000, .block_row = 0, .block_column = 1, .row_start = 0,
       .rows = 13, .column_start = 64, .columns = 64},
  };
  // The GELU output blocks are staged inside the window, and the run checks them against the
  // host's.
  const Result<std::vector<BlockPlacement>> output = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000);
  ASSERT_TRUE(output.has_value()) << output.error();
  expect_exact(run_blocked_gelu(schedule, source, *output, card()), "blocked GELU");
}

}  // namespace
}  // namespace ovu::runs
