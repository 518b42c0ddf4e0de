// Attention over row shards: every refusal of the composition and the gather, where relocation
// puts the plan's buffers, tensor renumbering, the staging of several head spans on one tile, and
// the lifetimes that let the verifier accept the composed program.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "attention/row_shards_internal.hpp"
#include "ovu/attention/row_shards.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/testing/verified.hpp"
#include "../rowwise/fixtures.hpp"

namespace ovu {
namespace {

using rowwise_test::empty_schedule;

constexpr std::uint32_t SHARD_ADDRESS = 0x90000;

// Consecutive row shards of the given heights, `columns` wide, on tiles first_tile, first_tile + 1,
// …, each at SHARD_ADDRESS with a Home allocation in `schedule` live from `live_from` on.
std::vector<RowShardPlacement> add_shards(Schedule& schedule, const std::vector<std::uint16_t>& rows,
                                          std::uint16_t columns, std::uint16_t first_tile,
                                          std::uint64_t live_from = 0) {
  std::vector<RowShardPlacement> shards;
  std::uint16_t row_start = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TensorId tensor{schedule.allocations.size() + 1000};
    const auto tile = static_cast<std::uint16_t>(first_tile + i);
    shards.push_back({.tile = tile,
                      .row_start = row_start,
                      .rows = rows[i],
                      .columns = columns,
                      .tensor = tensor,
                      .address = SHARD_ADDRESS});
    schedule.allocations.push_back(rowwise_test::home(tensor.value, tile, SHARD_ADDRESS, rows[i] * columns * 2U, live_from));
    row_start = static_cast<std::uint16_t>(row_start + rows[i]);
  }
  return shards;
}

FlashAttentionConfig attention_config(std::uint16_t query_length, std::uint16_t sequence, std::uint16_t hidden,
                                      std::uint16_t heads, std::uint16_t tiles) {
  return {.batch_size = 1,
          .query_sequence_length = query_length,
          .sequence_length = sequence,
          .hidden_size = hidden,
          .attention_heads = heads,
          .query_block_rows = 0,
          .key_block_rows = 0,
          .tile_count = tiles,
          .data_base = 0xa0000,
          .data_limit = 0xe8000};
}

// 17 rows × 88 columns (4 heads of 22) in shards of 6, 6 and 5 rows on tiles 0 to 2, serving as
// Q, K and V of a 32-tile schedule.
struct Composition {
  Schedule schedule = empty_schedule(32);
  std::vector<RowShardPlacement> query;
  std::vector<RowShardPlacement> key;
  std::vector<RowShardPlacement> value;
  FlashAttentionConfig config = attention_config(0, 17, 88, 4, 32);

  Composition() {
    query = add_shards(schedule, {6, 6, 5}, 88, 0);
    key = query;
    value = query;
  }

  Result<FlashAttentionPlan> compose() {
    return append_flash_attention_from_a16_qkv(schedule, query, key, value, config);
  }
};

TEST(RowShardAttention, composition_refuses_what_it_cannot_build) {
  struct Case {
    std::string name;
    std::function<void(Composition&)> change;
    CompileError error;
  };
  const std::string one_batch =
      "row-sharded FlashAttention composition currently requires one batch and matching K/V shards";
  const std::string query_layout = "row-sharded query layout does not match the attention configuration";
  const std::string key_value_layout = "row-sharded K/V layouts do not match the attention configuration";
  const std::vector<Case> cases = {
      {"two batches", [](Composition& c) { c.config.batch_size = 2; }, CompileError::graph(one_batch)},
      {"no query shards", [](Composition& c) { c.query.clear(); }, CompileError::graph(one_batch)},
      {"no key shards",
       [](Composition& c) {
         c.key.clear();
         c.value.clear();
       },
       CompileError::graph(one_batch)},
      {"fewer values than keys", [](Composition& c) { c.value.pop_back(); }, CompileError::graph(one_batch)},
      {"query rows short of the query length", [](Composition& c) { c.query.pop_back(); },
       CompileError::graph(query_layout)},
      {"key rows short of the sequence",
       [](Composition& c) {
         c.key.pop_back();
         c.value.pop_back();
       },
       CompileError::graph(query_layout)},
      {"query shard of the wrong width", [](Composition& c) { c.query[1].columns = 96; },
       CompileError::graph(query_layout)},
      {"value rows differ from their key", [](Composition& c) { c.value[0].row_start = 1; },
       CompileError::graph(key_value_layout)},
      {"key shard of the wrong width", [](Composition& c) { c.key[2].columns = 80; },
       CompileError::graph(key_value_layout)},
      {"planning fails", [](Composition& c) { c.config.data_base = 0xa0004; },
       CompileError::graph("flash attention requires non-zero dimensions, integral heads, and aligned memory")
           .with_note("data base 0xa0004 is not a multiple of 8")},
      {"plan for another tile count", [](Composition& c) { c.config.tile_count = 16; },
       CompileError::graph("composed schedules have different tile counts")},
      {"no room left in the window",
       [](Composition& c) { c.schedule.allocations.push_back(rowwise_test::home(7, 0, 0xa0000, 0x48000)); },
       CompileError::memory("no 1024-byte region in SRAM arena")},
      {"no tensor number after the schedule's",
       [](Composition& c) {
         c.schedule.allocations.push_back(
             rowwise_test::home(std::numeric_limits<std::uint64_t>::max(), 31, 0x90000, 16));
       },
       CompileError::graph("attention tensor ID overflow")},
      {"renumbered plan tensors leave 64 bits",
       [](Composition& c) {
         c.schedule.allocations.push_back(
             rowwise_test::home(std::numeric_limits<std::uint64_t>::max() - 10, 31, 0x90000, 16));
       },
       CompileError::graph("attention tensor ID overflow")},
      // Rows add up to 17 but the plan's balanced blocks are 6, 6 and 5.
      {"query split 4, 7, 6",
       [](Composition& c) {
         Schedule other = empty_schedule(32);
         c.query = add_shards(other, {4, 7, 6}, 88, 0);
       },
       CompileError::graph("attention query shard is missing")},
      {"key split 7, 6, 4",
       [](Composition& c) {
         Schedule other = empty_schedule(32);
         c.key = add_shards(other, {7, 6, 4}, 88, 0);
         c.value = c.key;
       },
       CompileError::graph("attention key/value shard is missing")},
      {"shard outside the schedule's tiles", [](Composition& c) { c.query[2].tile = 40; },
       CompileError::graph("row-sharded attention shard on tile 40 is outside the schedule's 32 tiles")},
      // Head 1 reads panel 1, which lies past the end of 32-bit addresses.
      {"head panels past 32-bit addresses", [](Composition& c) { c.query[0].address = 0xffffff00; },
       CompileError::memory("attention source address overflow")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Composition composition;
    c.change(composition);
    const Result<FlashAttentionPlan> plan = composition.compose();
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST(RowShardAttention, a_head_span_larger_than_one_transfer_is_refused) {
  // Two heads of 144 columns: a 64-row query shard spans 144 × 64 × 2 bytes per head.
  Schedule schedule = empty_schedule(8);
  const std::vector<RowShardPlacement> query = add_shards(schedule, {64}, 288, 0);
  const std::vector<RowShardPlacement> key = add_shards(schedule, {32, 32}, 288, 1);
  const Result<FlashAttentionPlan> plan =
      append_flash_attention_from_a16_qkv(schedule, query, key, key, attention_config(0, 64, 288, 2, 8));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            CompileError::graph("attention source shard is 18432 bytes, larger than one exchange transfer"));
}

// The plan of two heads of 16 columns with 6-row blocks on 4 tiles: tile t holds task t (query 192,
// accumulator 432, weights 240, output 192 bytes) and one key/value block (512 bytes each).
FlashAttentionPlan small_plan() {
  FlashAttentionConfig config = attention_config(0, 12, 32, 2, 4);
  config.query_block_rows = 6;
  config.key_block_rows = 6;
  Result<FlashAttentionPlan> plan = plan_flash_attention(config);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return plan.value_or(FlashAttentionPlan{});
}

TEST(RowShardAttention, relocation_places_the_largest_first_in_build_order_around_live_parent_data) {
  FlashAttentionPlan plan = small_plan();
  ASSERT_EQ(plan.tasks.size(), 4U);
  ASSERT_EQ(plan.key_values.size(), 4U);
  // Tile 0 of the parent keeps 100 bytes at the window's start for good; a region it used only
  // in its first phase may be reused.
  Schedule parent = empty_schedule(4, 2);
  parent.allocations.push_back(rowwise_test::home(0, 0, 0xa0000, 100));
  parent.allocations.push_back(rowwise_test::home(1, 0, 0xa0068, 4096, 0, 1));
  ASSERT_TRUE(attention::relocate_appended_attention(parent, plan, 0xa0000, 0xe8000).has_value());

  // Largest first; key before value and query before output, as built.
  const AttentionKeyValuePlacement& kv = plan.key_values[1];
  const AttentionTaskPlacement& task = plan.tasks[1];
  ASSERT_EQ(kv.tile, 1);
  EXPECT_EQ(kv.key_address, 0xa0000U);
  EXPECT_EQ(kv.value_address, 0xa0200U);
  EXPECT_EQ(task.accumulator_address, 0xa0400U);
  EXPECT_EQ(task.weights_address, 0xa05b0U);
  EXPECT_EQ(task.query_address, 0xa06a0U);
  EXPECT_EQ(task.output_address, 0xa0760U);
  EXPECT_EQ(task.scores_address, 0x80000U);
  // On tile 0 everything follows the parent's resident bytes, over its dead region.
  ASSERT_EQ(plan.key_values[0].tile, 0);
  EXPECT_EQ(plan.key_values[0].key_address, 0xa0068U);
  EXPECT_EQ(plan.tasks[0].output_address, 0xa0068U + 0x760);

  // Every Home allocation follows its placement; score blocks and staging stay put.
  std::map<TensorId, std::uint32_t> placed;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    placed.insert({{t.query, t.query_address},
                   {t.accumulator, t.accumulator_address},
                   {t.scores, 0x80000},
                   {t.weights, t.weights_address},
                   {t.output, t.output_address}});
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    placed.insert({{block.key_tensor, block.key_address}, {block.value_tensor, block.value_address}});
  }
  for (const Allocation& a : plan.schedule.allocations) {
    if (a.kind.is_home()) {
      EXPECT_EQ(a.address, placed.at(a.tensor)) << a;
    }
  }
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
}

TEST(RowShardAttention, relocation_keeps_clear_of_the_exchange_window) {
  FlashAttentionPlan plan = small_plan();
  // 256 bytes before the window hold no 512-byte block: it goes after the window.
  ASSERT_TRUE(attention::relocate_appended_attention(empty_schedule(4), plan, 0x4ff00, 0x60000).has_value());
  EXPECT_EQ(plan.key_values[0].key_address, 0x58000U);
  for (const AttentionTaskPlacement& t : plan.tasks) {
    for (const std::uint32_t address : {t.query_address, t.accumulator_address, t.weights_address, t.output_address}) {
      EXPECT_TRUE(address < 0x50000 || address >= 0x58000) << std::hex << address;
    }
  }
}

// Data the schedule keeps in interleaved memory (a layer norm's outputs made resident there) stays
// intact: the score block of the task on its tile moves past it instead of sharing its bytes.
TEST(RowShardAttention, score_blocks_keep_clear_of_live_parent_data_in_interleaved_memory) {
  Composition c;
  c.schedule.allocations.push_back(rowwise_test::home(500, 0, 0x80040, 0xc0));
  const Result<FlashAttentionPlan> plan = c.compose();
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->tasks[0].scores_address, 0x80100U);
  EXPECT_EQ(plan->tasks[1].scores_address, 0x80000U);
  EXPECT_EQ(testing::verification_failures(c.schedule), "");
}

TEST(RowShardAttention, relocation_refuses_staging_over_live_parent_data) {
  FlashAttentionPlan plan = small_plan();
  // Tile 0 runs task 0, which receives key/value block 1 from tile 1 at 0x50000.
  Schedule parent = empty_schedule(4, 1);
  parent.allocations.push_back(rowwise_test::home(0, 0, 0x50100, 0x40));
  const Status relocated = attention::relocate_appended_attention(parent, plan, 0xa0000, 0xe8000);
  ASSERT_FALSE(relocated.has_value());
  EXPECT_EQ(relocated.error(),
            CompileError::memory("tile 0 cannot stage 512 bytes at 0x50000: live data occupies 0x50100..0x50140"));
  // Data the parent no longer holds at its end is no obstacle.
  Schedule done = empty_schedule(4, 1);
  done.allocations.push_back(rowwise_test::home(0, 0, 0x50100, 0x40, 0, 1));
  EXPECT_TRUE(attention::relocate_appended_attention(done, plan, 0xa0000, 0xe8000).has_value());
}

// Every tensor the plan names, in a fixed order.
std::vector<std::uint64_t> plan_tensors(const FlashAttentionPlan& plan) {
  std::vector<std::uint64_t> tensors;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    for (const TensorId id : {t.query, t.accumulator, t.scores, t.weights, t.output}) tensors.push_back(id.value);
  }
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    tensors.push_back(kv.key_tensor.value);
    tensors.push_back(kv.value_tensor.value);
  }
  for (const Allocation& a : plan.schedule.allocations) tensors.push_back(a.tensor.value);
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& t : exchange->transfers) tensors.push_back(t.tensor.value);
    } else {
      for (const KernelCommand& c : phase.compute()->commands) {
        tensors.push_back(c.output.value);
        for (const TensorId input : c.inputs) tensors.push_back(input.value);
      }
    }
  }
  return tensors;
}

TEST(RowShardAttention, renumbering_shifts_every_tensor_the_plan_names) {
  FlashAttentionPlan plan = small_plan();
  std::vector<std::uint64_t> expected = plan_tensors(plan);
  for (std::uint64_t& tensor : expected) tensor += 1000;
  ASSERT_TRUE(attention::remap_attention_tensors(plan, 1000).has_value());
  EXPECT_EQ(plan_tensors(plan), expected);

  EXPECT_EQ(attention::remap_attention_tensors(plan, std::numeric_limits<std::uint64_t>::max() - 1000).error(),
            CompileError::graph("attention tensor ID overflow"));
}

std::vector<const Allocation*> staging_on(const Schedule& schedule, std::uint64_t phase, std::uint16_t tile) {
  std::vector<const Allocation*> found;
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.staging_phase() == phase && a.tile == tile) found.push_back(&a);
  }
  return found;
}

TEST(RowShardAttention, several_spans_received_by_one_tile_are_staged_side_by_side) {
  // 12 query rows in two shards of 6, 20 key rows in four shards of 5 on tiles 10 to 13, four heads
  // of 22 columns: each head has two task tiles and four key blocks, so each task tile owns two
  // key blocks whose shards lie elsewhere. Head 3 reads the last, 8-column panel of each shard.
  Schedule schedule = empty_schedule(16, 1);
  const std::vector<RowShardPlacement> query = add_shards(schedule, {6, 6}, 88, 0);
  const std::vector<RowShardPlacement> key = add_shards(schedule, {5, 5, 5, 5}, 88, 10);
  const FlashAttentionConfig config = attention_config(12, 20, 88, 4, 16);
  const Result<FlashAttentionPlan> plan = append_flash_attention_from_a16_qkv(schedule, query, key, key, config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->key_values.size(), 16U);
  EXPECT_EQ(plan->key_values[12].tile, 6);  // head 3, blocks 0 and 2
  EXPECT_EQ(plan->key_values[14].tile, 6);

  // Key pack phase: exchange phase 3 of the combined program. Head 3's span stops at the end of
  // the shard, 5 rows × 24 columns after panel 4; the second span follows 32-byte aligned.
  const std::vector<const Allocation*> staged = staging_on(schedule, 3, 6);
  ASSERT_EQ(staged.size(), 2U);
  EXPECT_EQ(staged[0]->address, 0x50000U);
  EXPECT_EQ(staged[0]->size, 240U);
  EXPECT_EQ(staged[1]->address, 0x50100U);
  EXPECT_EQ(staged[1]->size, 240U);

  // The plan's first round stages its blocks from that round on, not from the program's start.
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.is_staging()) {
      EXPECT_EQ(a.live_from, a.kind.staging_phase()) << a;
    }
  }
  EXPECT_TRUE(append_flash_attention_to_a16_row_shards(schedule, *plan, 0xa0000, 0xe8000).has_value());
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(RowShardAttention, spans_that_outgrow_the_exchange_window_name_the_tile) {
  // One head of 64 columns: six 96-row key shards of 12288 bytes elsewhere, three per task tile.
  Schedule schedule = empty_schedule(16);
  const std::vector<RowShardPlacement> query = add_shards(schedule, {6, 6}, 64, 0);
  const std::vector<RowShardPlacement> key = add_shards(schedule, {96, 96, 96, 96, 96, 96}, 64, 4);
  const Schedule before = schedule;
  const Result<FlashAttentionPlan> plan =
      append_flash_attention_from_a16_qkv(schedule, query, key, key, attention_config(12, 576, 64, 1, 16));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), CompileError::graph("attention pack staging exhausts tile 0 exchange window"));
  // The query pack phase was appended before the key pack failed: it is withdrawn.
  EXPECT_EQ(schedule, before);
}

TEST(RowShardAttention, head_panels_are_read_only_while_the_shard_holds_them) {
  // The shards are written at phase 1, into bytes a dead tensor of phase 0 straddled: the head
  // panels must not claim those bytes before the shards exist.
  Schedule schedule = empty_schedule(32, 2);
  schedule.allocations.push_back(rowwise_test::home(0, 0, SHARD_ADDRESS - 16, 64, 0, 1));
  const std::vector<RowShardPlacement> shards = add_shards(schedule, {6, 6, 5}, 88, 0, 1);
  const FlashAttentionConfig config = attention_config(0, 17, 88, 4, 32);
  const Result<FlashAttentionPlan> plan = append_flash_attention_from_a16_qkv(schedule, shards, shards, shards, config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

// A plan of `heads` heads of 128 columns over 8 query rows, one task per head, composed into a
// schedule of 64 tiles so that its outputs have storage there.
struct GatherFixture {
  Schedule schedule = empty_schedule(64);
  FlashAttentionPlan plan;

  explicit GatherFixture(std::uint16_t heads) {
    FlashAttentionConfig config = attention_config(8, 8, static_cast<std::uint16_t>(heads * 128), heads, 64);
    config.query_block_rows = 8;
    Result<FlashAttentionPlan> planned = plan_flash_attention(config);
    EXPECT_TRUE(planned.has_value()) << planned.error();
    plan = std::move(planned).value_or(FlashAttentionPlan{});
    EXPECT_TRUE(append_child_schedule(schedule, plan.schedule).has_value());
  }

  Result<std::vector<RowShardPlacement>> gather(std::uint32_t base = 0xa0000, std::uint32_t limit = 0xe8000) {
    return append_flash_attention_to_a16_row_shards(schedule, plan, base, limit);
  }
};

TEST(RowShardAttention, a_gather_that_fails_after_extending_the_outputs_leaves_the_schedule_unchanged) {
  GatherFixture fixture(2);
  // The outputs' lifetimes are extended through the gather before the row shards are placed;
  // no room for a shard on tile 0 then fails the gather.
  fixture.schedule.allocations.push_back(
      rowwise_test::home(9999, 0, 0x90000, 0x58000, fixture.schedule.phases.size() + 2));
  const Schedule before = fixture.schedule;
  ASSERT_FALSE(fixture.gather(0x90000, 0xe8000).has_value());
  EXPECT_EQ(fixture.schedule, before);
}

TEST(RowShardAttention, gather_refuses_what_it_cannot_build) {
  struct Case {
    std::string name;
    std::function<Result<std::vector<RowShardPlacement>>(GatherFixture&)> run;
    CompileError error;
  };
  const std::string window = "attention output gather requires tasks and an aligned SRAM arena";
  const std::vector<Case> cases = {
      {"no tasks",
       [](GatherFixture& f) {
         f.plan.tasks.clear();
         return f.gather();
       },
       CompileError::graph(window).with_note("the plan has no tasks")},
      {"misaligned window", [](GatherFixture& f) { return f.gather(0xa0004); },
       CompileError::graph(window).with_note("data base 0xa0004 is not a multiple of 8")},
      {"empty window", [](GatherFixture& f) { return f.gather(0xa0000, 0xa0000); },
       CompileError::graph(window).with_note("data base 0xa0000 is not below data limit 0xa0000")},
      {"window past tile SRAM", [](GatherFixture& f) { return f.gather(0xa0000, 0xf0000); },
       CompileError::graph(window).with_note("data limit 0xf0000 lies past the end of tile SRAM at 0xe8000")},
      {"a second batch",
       [](GatherFixture& f) {
         f.plan.tasks[1].batch = 1;
         return f.gather();
       },
       CompileError::graph("row-sharded attention output currently requires one batch")},
      {"hidden size beyond 16 bits",
       [](GatherFixture& f) {
         f.plan.tasks[1].head = 512;  // 513 heads of 128 columns
         return f.gather();
       },
       CompileError::graph("attention hidden size overflow")},
      {"a head missing from a query block",
       [](GatherFixture& f) {
         f.plan.tasks.erase(f.plan.tasks.begin());
         return f.gather();
       },
       CompileError::graph("attention output has incomplete head coverage")},
      {"more query blocks than tiles",
       [](GatherFixture& f) {
         // Three query blocks of both heads for a schedule of two tiles.
         std::vector<AttentionTaskPlacement> tasks;
         for (std::uint16_t block = 0; block < 3; ++block) {
           for (const AttentionTaskPlacement& task : f.plan.tasks) {
             tasks.push_back(task);
             tasks.back().query_row_start = static_cast<std::uint16_t>(8 * block);
           }
         }
         f.plan.tasks = tasks;
         f.schedule.tile_count = 2;
         return f.gather();
       },
       CompileError::graph("attention output needs more row-shard destination tiles")},
      {"outputs the schedule does not hold",
       [](GatherFixture& f) {
         f.schedule = empty_schedule(64);
         return f.gather();
       },
       CompileError::graph("attention output tensor 4 has no storage on tile 0")},
      {"an output overwritten after the plan",
       [](GatherFixture& f) {
         const AttentionTaskPlacement& task = f.plan.tasks[1];
         f.schedule.phases.emplace_back(Phase::Compute{OpId{7}, {}});
         f.schedule.allocations.push_back(
             rowwise_test::home(9999, task.tile, task.output_address, 64, f.schedule.phases.size() - 1));
         return f.gather();
       },
       CompileError::memory("attention output on tile 1 is overwritten by tensor 9999 before the gather")},
      {"no room for a row shard",
       [](GatherFixture& f) {
         // Taken from the phase after the gather on: the outputs keep their bytes until then.
         f.schedule.allocations.push_back(
             rowwise_test::home(9999, 0, 0x90000, 0x58000, f.schedule.phases.size() + 2));
         return f.gather(0x90000, 0xe8000);
       },
       CompileError::memory(
           "no 4096-byte region for tile 0 in 0x90000..0xe8000: 360448 live bytes, 0-byte largest gap")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatherFixture fixture(2);
    const Result<std::vector<RowShardPlacement>> shards = c.run(fixture);
    ASSERT_FALSE(shards.has_value());
    EXPECT_EQ(shards.error(), c.error);
  }
}

TEST(RowShardAttention, gathered_row_shards_fit_the_exchange_window) {
  // 8 rows of 4096 columns are 65536 bytes: no destination can receive them.
  GatherFixture wide(32);
  ASSERT_EQ(wide.gather().error(),
            CompileError::graph("attention row shard is 65536 bytes, larger than the exchange window"));

  // 8 rows of 2048 columns (16 heads) fill the window exactly.
  GatherFixture fitting(16);
  const Result<std::vector<RowShardPlacement>> shards = fitting.gather();
  ASSERT_TRUE(shards.has_value()) << shards.error();
  ASSERT_EQ(shards->size(), 1U);
  EXPECT_EQ(shards->front().tile, 0);
  EXPECT_EQ(shards->front().rows, 8);
  EXPECT_EQ(shards->front().columns, 2048);
  // Heads 1 to 15 arrive side by side from 0x50000 + head × 2048; head 0 is read where it is.
  const std::vector<const Allocation*> staged = staging_on(fitting.schedule, fitting.schedule.phases.size() - 2, 0);
  ASSERT_EQ(staged.size(), 15U);
  EXPECT_EQ(staged.front()->address, 0x50000U + 2048);
  EXPECT_EQ(staged.back()->address, 0x58000U - 2048);
  EXPECT_EQ(testing::verification_failures(fitting.schedule), "");
}

}  // namespace
}  // namespace ovu
