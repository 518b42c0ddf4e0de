// Flash attention, stand-alone and composed from row shards, run on the simulated card: exactly
// the host evaluation's bits, within the error bound of FP64 softmax attention; plans made wrong
// on purpose do not give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "ovu/attention/row_shards.hpp"
#include "ovu/kernels.hpp"
#include "ovu/random.hpp"
#include "ovu/runs/runs.hpp"
#include "ovu/testing/verified.hpp"
#include "ovu/testing/card.hpp"
#include "run_fixtures.hpp"

namespace ovu::runs {
namespace {

// Base address on every tile for the shards add_shards places; each later shard on a tile goes at
// this base plus the bytes that tile has already taken.
constexpr std::uint32_t SHARD_ADDRESS = 0x90000;

using testing::card;
using fixtures::WINDOW_BASE;
using fixtures::WINDOW_LIMIT;

// Fills a FlashAttentionConfig in the argument order used by every call below, with the data
// window fixed to the fixtures' WINDOW_BASE to WINDOW_LIMIT.
FlashAttentionConfig attention(std::uint16_t batch, std::uint16_t queries, std::uint16_t keys, std::uint16_t hidden,
                               std::uint16_t heads, std::uint16_t query_block, std::uint16_t key_block,
                               std::uint16_t tiles) {
  return {.batch_size = batch, .query_sequence_length = queries, .sequence_length = keys, .hidden_size = hidden,
          .attention_heads = heads, .query_block_rows = query_block, .key_block_rows = key_block,
          .tile_count = tiles, .data_base = WINDOW_BASE, .data_limit = WINDOW_LIMIT};
}

// Plans and runs in one step: a planner refusal becomes a Host-kind SimError carrying the
// planner's message, so callers handle one error type.
sim::Result<PlanRun> run_plan(const FlashAttentionConfig& config, const RunOptions& options = {}) {
  const Result<FlashAttentionPlan> plan = plan_flash_attention(config);
  if (!plan) return std::unexpected(sim::SimError{sim::SimErrorKind::Host, to_string(plan.error()), {}, {}});
  return run_flash_attention(*plan, config, card(), options);
}

// Checks one configuration end to end: the planned schedule passes the verifier, the run succeeds,
// its output bits equal the host's, its error is within the bound (ratio at most 1) and it takes
// some cycles.
void expect_exact(const FlashAttentionConfig& config, const RunOptions& options = {}) {
  // If the planner refuses, the verifier check is skipped; run_plan then returns the Host error,
  // and the ASSERT below fails with the planner's message.
  if (const Result<FlashAttentionPlan> plan = plan_flash_attention(config)) {
    EXPECT_EQ(testing::verification_failures(plan->schedule), "") << config;
  }
  const sim::Result<PlanRun> r = run_plan(config, options);
  // ASSERT returns from this helper only, so a failed run skips the comparisons on a result that
  // does not exist, and the calling test goes on.
  ASSERT_TRUE(r.has_value()) << config << ": " << r.error();
  EXPECT_TRUE(r->comparison.bits_equal) << config << ": " << describe(r->comparison, r->got.values.size());
  EXPECT_LE(r->error_bound_ratio, 1.0) << config;
  EXPECT_GT(r->report.total_cycles, 0U) << config;
}

// Hidden size 1152 over 16 heads gives a head dimension of 72.
TEST(AttentionRuns, short_queries_against_long_keys_scenario_gives_the_host_bits) {
  // 16 tasks of 12 rows; 57 key/value rounds per head (45 blocks of 13 rows, then 12 of 12).
  expect_exact(attention(1, 12, 729, 1152, 16, 12, 13, 1472));
}

// Eight named cases first, then 16 drawn configurations, of which only those the planner accepts
// are run.
TEST(AttentionRuns, random_small_configurations_give_the_host_bits) {
  struct Case {
    const char* what;
    FlashAttentionConfig config;
  };
  // The head dimension is hidden over heads: 44 over 2 heads is 22, and 1024 over 2 heads is the
  // 512 the case name gives.
  const std::vector<Case> cases = {
      {"one tile, one task, one round", attention(1, 0, 7, 16, 1, 0, 0, 1)},
      {"one tile, several rounds", attention(1, 6, 50, 32, 1, 6, 16, 1)},
      {"ragged query and key blocks, odd head dimension padding", attention(2, 0, 29, 44, 2, 5, 7, 24)},
      {"several rounds with middle merges", attention(1, 0, 64, 128, 2, 16, 12, 16)},
      {"keys spread over the card for one-task heads", attention(3, 9, 100, 96, 4, 9, 33, 40)},
      {"short queries against long keys", attention(1, 6, 300, 64, 2, 6, 20, 2)},
      {"head dimension 512, key blocks of 16", attention(1, 0, 40, 1024, 2, 20, 16, 4)},
      {"automatic blocking", attention(2, 0, 48, 96, 3, 0, 0, 24)},
  };
  for (const Case& c : cases) {
    // Names the case in any failure that expect_exact reports, since its messages print only the
    // configuration.
    SCOPED_TRACE(c.what);
    expect_exact(c.config);
  }
  // A fixed seed, so the same 16 configurations are drawn on every run.
  std::mt19937_64 rng(2722);
  int ran = 0;
  for (int i = 0; i < 16; ++i) {
    const auto heads = static_cast<std::uint16_t>(uniform(rng, 1, 4));
    // d is even, from 2 to 80, and hidden is d times heads, so hidden always divides evenly by
    // heads: 3 heads with d of 38 give 114.
    const auto d = static_cast<std::uint16_t>(2 * uniform(rng, 1, 40));
    const auto keys = static_cast<std::uint16_t>(uniform(rng, 1, 120));
    // The first draw chooses between a query length of 0 and one drawn from 6 to 60.
    const auto queries = static_cast<std::uint16_t>(uniform(rng, 0, 1) == 0 ? 0 : uniform(rng, 6, 60));
    const auto query_block = static_cast<std::uint16_t>(uniform(rng, 0, 20));
    const auto key_block = static_cast<std::uint16_t>(uniform(rng, 0, 40));
    const auto batch = static_cast<std::uint16_t>(uniform(rng, 1, 2));
    const FlashAttentionConfig config = attention(batch, queries, keys, static_cast<std::uint16_t>(d * heads), heads,
                                                  query_block, key_block, static_cast<std::uint16_t>(uniform(rng, 1, 64)));
    // A refused configuration is skipped and not counted in ran.
    if (!plan_flash_attention(config)) continue;  // refusals are the planner's tests
    RunOptions options;
    // Each accepted case gets its loop index as its run seed.
    options.seed = static_cast<std::uint64_t>(i);
    expect_exact(config, options);
    ++ran;
  }
  // Requires at least 6 of the 16 draws to be accepted, so skipped refusals cannot leave the loop
  // testing almost nothing.
  EXPECT_GE(ran, 6);
}

// Runs `config` with a mutation and expects a run whose numbers differ from the host's.
void expect_wrong(const FlashAttentionConfig& config, const Mutations& mutations) {
  // The run itself must still succeed: a mutation has to give wrong numbers, not an error.
  RunOptions options;
  options.mutations = mutations;
  const sim::Result<PlanRun> r = run_plan(config, options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->comparison.bits_equal) << config;
}

TEST(AttentionRuns, a_skipped_merge_gives_wrong_numbers) {
  // Three key blocks: merges "initial", "middle", "final". Dropping any one loses a block.
  const FlashAttentionConfig config = attention(1, 0, 36, 32, 2, 12, 12, 6);
  // The unmutated configuration is shown exact first, so a failure in the loop comes from the
  // mutation alone.
  expect_exact(config);
  // 36 keys in key blocks of 12 give three rounds, one merge each.
  for (const std::uint64_t round : {0U, 1U, 2U}) {
    SCOPED_TRACE(round);
    Mutations skip;
    skip.schedule = [round](Schedule& s) {
      // Takes each round to span five phases with the merge in the fifth: round 2 is phase 14.
      Phase::Compute* merge = s.phases[5 * round + 4].compute();
      ASSERT_NE(merge, nullptr);
      // Guards the phase arithmetic: if the layout differs, the test fails here instead of erasing
      // some other command.
      ASSERT_TRUE(merge->commands.front().specialization.operation.starts_with("attention_merge_"));
      // Removes only the first command of that phase, the merge.
      merge->commands.erase(merge->commands.begin());
    };
    expect_wrong(config, skip);
  }
}

// Q, K and V as row shards of the given heights, each shard at SHARD_ADDRESS + offset on its tile
// with a resident Home allocation; offsets grow per tile, so several shards may share a tile.
struct Shards {
  // Each list is in row order, row_start growing from 0.
  std::vector<RowShardPlacement> query;
  std::vector<RowShardPlacement> key;
  std::vector<RowShardPlacement> value;
};

// Lays rows out in order across the shards, shard i on tiles[i]; used maps tile to bytes taken and
// is shared between calls, so shards of Q, K and V on one tile never overlap. Each shard gets a
// fresh TensorId, one past the current allocation count.
std::vector<RowShardPlacement> add_shards(Schedule& schedule, std::map<std::uint16_t, std::uint32_t>& used,
                                          const std::vector<std::uint16_t>& rows, const std::vector<std::uint16_t>& tiles,
                                          std::uint16_t columns) {
  std::vector<RowShardPlacement> shards;
  std::uint16_t start = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint16_t tile = tiles[i];
    // Two bytes per element: 6 rows of 88 columns take 1056 bytes.
    const std::uint32_t size = rows[i] * columns * 2U;
    const std::uint32_t address = SHARD_ADDRESS + used[tile];
    // Rounds each shard up to a multiple of 8 bytes: 3 rows of 22 columns take 132 bytes but
    // advance the tile by 136.
    used[tile] += (size + 7) / 8 * 8;
    const TensorId tensor{schedule.allocations.size() + 1};
    shards.push_back({.tile = tile, .row_start = start, .rows = rows[i], .columns = columns, .tensor = tensor,
                      .address = address});
    schedule.allocations.push_back(Allocation{.tensor = tensor, .tile = tile, .address = address, .size = size,
                                              .live_from = 0, .live_until = RESIDENT, .kind = AllocationKind::home()});
    // The next shard starts where this one ends; the last ends at the sum of rows.
    start = static_cast<std::uint16_t>(start + rows[i]);
  }
  return shards;
}

// Balanced row counts: `total` rows in `parts` parts, the larger first.
std::vector<std::uint16_t> balanced(std::uint16_t total, std::uint16_t parts) {
  std::vector<std::uint16_t> rows;
  for (std::uint16_t i = 0; i < parts; ++i) rows.push_back(static_cast<std::uint16_t>(total / parts + (i < total % parts ? 1 : 0)));
  return rows;
}

// Carries everything run_composed needs: the appended schedule, the input shards, the plan and the
// output placements.
struct Composed {
  Schedule schedule;
  Shards shards;
  FlashAttentionPlan plan;
  std::vector<RowShardPlacement> output;
};

// Composes attention over the shards and gathers its output; fails the test when either fails.
std::optional<Composed> compose(Schedule schedule, Shards shards, const FlashAttentionConfig& config) {
  // The schedule is taken by value, so appending changes only this copy.
  Result<FlashAttentionPlan> plan = append_flash_attention_from_a16_qkv(schedule, shards.query, shards.key, shards.value, config);
  if (!plan) {
    ADD_FAILURE() << config << ": " << plan.error();
    return std::nullopt;
  }
  // Then appends the gather of attention's output into A16 row shards inside the data window.
  Result<std::vector<RowShardPlacement>> output =
      append_flash_attention_to_a16_row_shards(schedule, *plan, WINDOW_BASE, WINDOW_LIMIT);
  if (!output) {
    ADD_FAILURE() << config << ": " << output.error();
    return std::nullopt;
  }
  // What the planners return, the verifier calls sound.
  EXPECT_EQ(testing::verification_failures(schedule), "") << config;
  // Moves the pieces into the result.
  return Composed{std::move(schedule), std::move(shards), std::move(*plan), std::move(*output)};
}

sim::Result<PlanRun> run_composed(const Composed& c, const FlashAttentionConfig& config, const RunOptions& options = {}) {
  return run_row_sharded_attention(c.schedule, c.shards.query, c.shards.key, c.shards.value, c.plan, c.output, config,
                                   card(), options);
}

TEST(AttentionRuns, row_sharded_qkv_scenario_gives_the_host_bits) {
  // Three shards of 6, 6 and 5 rows x 88 columns on tiles 0, 1, 2 serve as Q, K and V; 4 heads of 22.
  Schedule schedule;
  // Matches the 32 tiles the configuration is given below.
  schedule.tile_count = 32;
  std::map<std::uint16_t, std::uint32_t> used;
  // 6 + 6 + 5 = 17 rows, the key length; 88 columns over 4 heads gives 22 per head.
  const std::vector<RowShardPlacement> shards = add_shards(schedule, used, {6, 6, 5}, {0, 1, 2}, 88);
  const FlashAttentionConfig config = attention(1, 0, 17, 88, 4, 0, 0, 32);
  // The same placements serve as Q, K and V, so queries, keys and values read the same data.
  const std::optional<Composed> c = compose(std::move(schedule), {shards, shards, shards}, config);
  ASSERT_TRUE(c.has_value());
  const sim::Result<PlanRun> r = run_composed(*c, config);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->comparison.bits_equal) << describe(r->comparison, r->got.values.size());
  EXPECT_LE(r->error_bound_ratio, 1.0);
}

TEST(AttentionRuns, random_row_sharded_configurations_give_the_host_bits) {
  // Ragged shards, several shards on one tile, one tile, several rounds, short queries against
  // long keys; Q, K and V distinct.
  std::mt19937_64 rng(2272);
  int ran = 0;
  for (int i = 0; i < 12; ++i) {
    const auto heads = static_cast<std::uint16_t>(uniform(rng, 1, 4));
    // d is even, from 4 to 48.
    const auto d = static_cast<std::uint16_t>(2 * uniform(rng, 2, 24));
    // Rounds the width up to a multiple of 16: d of 10 with 3 heads gives 30, rounded to 32, which
    // 3 does not divide, so that case is skipped.
    const auto hidden = static_cast<std::uint16_t>((d * heads + 15) / 16 * 16);
    if (hidden % heads != 0) continue;
    const auto queries = static_cast<std::uint16_t>(uniform(rng, 6, 40));
    // Every third case (i of 0, 3, 6, 9) draws 60 to 160 keys, giving short queries against long
    // keys.
    const auto keys = static_cast<std::uint16_t>(i % 3 == 0 ? uniform(rng, 60, 160) : uniform(rng, 6, 40));
    // Cases 0, 4 and 8 put everything on one tile.
    const auto tiles = static_cast<std::uint16_t>(i % 4 == 0 ? 1 : uniform(rng, 2, 24));
    // At least 6 queries, so the upper end is always 4.
    const auto query_parts = static_cast<std::uint16_t>(uniform(rng, 1, std::min<std::uint64_t>(queries, 4)));
    // At least ceil(keys / 16) parts, so no key shard has more than 16 rows: 100 keys in 7 parts
    // are 15, 15, 14, 14, 14, 14, 14.
    const auto key_parts = static_cast<std::uint16_t>(uniform(rng, (keys + 15) / 16, (keys + 15) / 16 + 3));
    Schedule schedule;
    schedule.tile_count = tiles;
    // Shared by all three add_shards calls, so shards landing on one tile are stacked, not
    // overlapped.
    std::map<std::uint16_t, std::uint32_t> used;
    auto random_tiles = [&](std::size_t n) {
      std::vector<std::uint16_t> t;
      // Tiles are drawn independently, so several shards may share one tile.
      for (std::size_t k = 0; k < n; ++k) t.push_back(static_cast<std::uint16_t>(uniform(rng, 0, tiles - 1)));
      return t;
    };
    Shards shards;
    shards.query = add_shards(schedule, used, balanced(queries, query_parts), random_tiles(query_parts), hidden);
    shards.key = add_shards(schedule, used, balanced(keys, key_parts), random_tiles(key_parts), hidden);
    // Values take the same row split as keys but draw their own tiles.
    shards.value = add_shards(schedule, used, balanced(keys, key_parts), random_tiles(key_parts), hidden);
    const FlashAttentionConfig config = attention(1, queries, keys, hidden, heads, 0, 0, tiles);
    // The trial append runs on a copy, so compose gets the schedule as built; configurations
    // refused here are skipped.
    Schedule probe = schedule;
    if (!append_flash_attention_from_a16_qkv(probe, shards.query, shards.key, shards.value, config)) continue;
    const std::optional<Composed> c = compose(std::move(schedule), shards, config);
    ASSERT_TRUE(c.has_value());
    RunOptions options;
    options.seed = static_cast<std::uint64_t>(i);
    const sim::Result<PlanRun> r = run_composed(*c, config, options);
    ASSERT_TRUE(r.has_value()) << config << ": " << r.error();
    EXPECT_TRUE(r->comparison.bits_equal) << config << ": " << describe(r->comparison, r->got.values.size());
    EXPECT_LE(r->error_bound_ratio, 1.0) << config;
    ++ran;
  }
  // As above, at least 6 of the 12 draws must be accepted.
  EXPECT_GE(ran, 6);
}

TEST(AttentionRuns, a_pack_span_shifted_by_one_panel_gives_wrong_numbers) {
  // 32 rows of 64 columns (four panels) in two shards; 2 heads of 32 columns.
  Schedule schedule;
  schedule.tile_count = 8;
  std::map<std::uint16_t, std::uint32_t> used;
  Shards shards;
  // Q, K and V sit on tile pairs 0 and 1, 2 and 3, and 4 and 5, with 16 rows each.
  shards.query = add_shards(schedule, used, {16, 16}, {0, 1}, 64);
  shards.key = add_shards(schedule, used, {16, 16}, {2, 3}, 64);
  shards.value = add_shards(schedule, used, {16, 16}, {4, 5}, 64);
  const FlashAttentionConfig config = attention(1, 0, 32, 64, 2, 0, 0, 8);
  const std::optional<Composed> c = compose(std::move(schedule), shards, config);
  ASSERT_TRUE(c.has_value());
  // The unmutated composition must be exact first, so each wrong result below comes from its
  // mutation.
  const sim::Result<PlanRun> unchanged = run_composed(*c, config);
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
  EXPECT_TRUE(unchanged->comparison.bits_equal) << describe(unchanged->comparison, unchanged->got.values.size());
  for (const std::string_view kernel : {kernels::ATTENTION_PACK_QUERY_F16, kernels::ATTENTION_PACK_KEY_F16,
                                        kernels::ATTENTION_PACK_VALUE_F16}) {
    SCOPED_TRACE(kernel);
    RunOptions options;
    // The first pack command of the kind reads its head's panels one panel further on.
    options.mutations.schedule = [kernel](Schedule& s) {
      for (const Phase& phase : s.phases) {
        const Phase::Compute* compute = phase.compute();
        // Finds the first compute phase whose first command is this pack kernel.
        if (compute == nullptr || compute->commands.empty() || compute->commands.front().specialization.operation != kernel) {
          continue;
        }
        const KernelCommand& pack = compute->commands.front();
        for (Allocation& a : s.allocations) {
          // Moves only the Home allocation of the pack's first input, by its first argument times
          // 32 bytes; the shard placements the run fills stay where they were.
          if (a.tensor == pack.inputs.front() && a.kind == AllocationKind::home()) a.address += pack.arguments[0] * 32;
        }
        // Stops after the first match, so exactly one pack command is affected.
        return;
      }
      // Fails if no such pack exists, so the mutation cannot quietly do nothing and let the test
      // pass on unchanged numbers.
      FAIL() << "no pack command";
    };
    const sim::Result<PlanRun> r = run_composed(*c, config, options);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->comparison.bits_equal);
  }
}

}  // namespace
}  // namespace ovu::runs
