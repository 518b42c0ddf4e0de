// Self-check scenarios for the flash attention planner: query tasks, key/value blocks within one
// transfer, automatic blocking on the full card, the lowering of every plan, and attention composed
// from row-sharded Q, K and V into a growing schedule.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "ovu/attention/flash_attention.hpp"
#include "ovu/attention/row_shards.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

// The byte limit the tests hold each key/value block to. In the long-sequence test a single
// 15360-byte block fits, while a pair of them does not.
constexpr std::uint32_t TRANSFER_LIMIT = 16592;

FlashAttentionConfig card_config(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden) {
  // Leaving query_sequence_length, query_block_rows and key_block_rows at zero lets the planner
  // choose them. The tests show that queries then span the full sequence.
  return {.batch_size = batch,
          .query_sequence_length = 0,
          .sequence_length = sequence,
          .hidden_size = hidden,
          .attention_heads = 16,
          .query_block_rows = 0,
          .key_block_rows = 0,
          .tile_count = 1472,
          .data_base = 0xa0000,
          .data_limit = 0xe8000};
}

FlashAttentionPlan plan_of(const FlashAttentionConfig& config) {
  Result<FlashAttentionPlan> plan = plan_flash_attention(config);
  EXPECT_TRUE(plan.has_value()) << config << ": " << plan.error();
  // Records the failure but returns an empty plan, so the remaining expectations still run and
  // report.
  return plan.value_or(FlashAttentionPlan{});
}

// The plan lowers to one program per tile on the 1472-tile card, and the verifier finds it sound.
void expect_lowers(const FlashAttentionPlan& plan) {
  const auto programs = plan.schedule.lower_tile_programs(exchange::Topology::k770());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  // A lowering must give exactly one program per tile of the schedule, and the verifier must
  // report no failures.
  EXPECT_EQ(programs->size(), plan.schedule.tile_count);
  EXPECT_EQ(testing::verification_failures(plan.schedule), "");
}

using Pair = std::pair<std::uint16_t, std::uint16_t>;  // (batch, head)

TEST(Attention, attention_plan_shards_queries_and_bounds_exchange_blocks) {
  for (const std::uint16_t hidden : {768, 1024, 1152}) {
    for (const std::uint16_t batch : {1, 2, 5}) {
      SCOPED_TRACE(::testing::Message() << "hidden " << hidden << ", batch " << batch);
      FlashAttentionConfig config = card_config(batch, 128, hidden);
      config.query_block_rows = 16;
      const FlashAttentionPlan plan = plan_of(config);
      EXPECT_EQ(plan.head_dimension, hidden / 16);
      // With 16 query rows, each head has 128 / 16 = 8 blocks. Sixteen heads make 128 tasks per
      // batch.
      EXPECT_EQ(plan.tasks.size(), batch * 128U);

      // Adds up rows per (batch, head) pair; each pair's query and key rows must total the
      // sequence length 128.
      std::map<Pair, std::uint32_t> query_rows;
      std::map<Pair, std::uint32_t> key_rows;
      for (const AttentionTaskPlacement& t : plan.tasks) query_rows[{t.batch, t.head}] += t.query_rows;
      for (const AttentionKeyValuePlacement& kv : plan.key_values) {
        EXPECT_LE(kv.matrix_size, TRANSFER_LIMIT);
        key_rows[{kv.batch, kv.head}] += kv.key_rows;
      }
      EXPECT_EQ(query_rows.size(), batch * 16U);
      EXPECT_EQ(key_rows.size(), batch * 16U);
      for (const auto& [pair, rows] : query_rows) EXPECT_EQ(rows, 128U);
      for (const auto& [pair, rows] : key_rows) EXPECT_EQ(rows, 128U);

      if (hidden == 1152) {
        // Padded head dimension 80 caps key blocks at 96 rows; two blocks of 64 pad best.
        EXPECT_EQ(plan.padded_head_dimension, 80);
        EXPECT_EQ(plan.key_block_rows, 64);
        EXPECT_EQ(plan.key_values.size(), batch * 16U * 2);
        // 10240 bytes is 64 key rows × 80 padded columns × 2 bytes.
        EXPECT_EQ(plan.key_values.front().matrix_size, 10240U);
      } else {
        // Otherwise one key block holds the whole 128-row sequence, giving one block per pair.
        EXPECT_EQ(plan.key_block_rows, 128);
        EXPECT_EQ(plan.key_values.size(), batch * 16U);
      }
      expect_lowers(plan);
    }
  }
}

TEST(Attention, automatic_query_blocking_never_oversubscribes_tiles) {
  const FlashAttentionPlan plan = plan_of(card_config(8, 256, 1024));
  // 23 rows would need 12 blocks per pair: 128 × 12 = 1536 tasks for 1472 tiles.
  EXPECT_EQ(plan.query_block_rows, 24);
  // 8 batches × 16 heads make 128 pairs. At 24 rows each pair needs 11 blocks, so 128 × 11 = 1408
  // tasks fit on 1472 tiles.
  ASSERT_EQ(plan.tasks.size(), 1408U);
  std::map<Pair, std::vector<std::uint16_t>> blocks;
  for (const AttentionTaskPlacement& t : plan.tasks) blocks[{t.batch, t.head}].push_back(t.query_rows);
  ASSERT_EQ(blocks.size(), 128U);
  // 3 × 24 + 8 × 23 = 256, so the longer blocks come first.
  const std::vector<std::uint16_t> expected = {24, 24, 24, 23, 23, 23, 23, 23, 23, 23, 23};
  for (const auto& [pair, rows] : blocks) EXPECT_EQ(rows, expected);

  // The first round's scores kernels: full blocks are "large", the others "small".
  const auto& scores = plan.schedule.phases.at(1).compute()->commands;
  ASSERT_EQ(scores.size(), 1408U);
  for (const KernelCommand& c : scores) {
    // Indexes tasks by the command's tile, so this check relies on task i sitting on tile i.
    const bool large = plan.tasks.at(c.tile).query_rows == 24;
    EXPECT_EQ(c.specialization.operation, large ? "attention_qk_init_large_rows" : "attention_qk_init_small_rows");
  }
  std::set<std::uint16_t> tiles;
  for (const AttentionTaskPlacement& t : plan.tasks) tiles.insert(t.tile);
  // Distinct tiles for every task mean no tile carries two tasks, and the highest tile stays on
  // the card.
  EXPECT_EQ(tiles.size(), plan.tasks.size());
  EXPECT_LT(*tiles.rbegin(), 1472);
  expect_lowers(plan);
}

TEST(Attention, long_sequence_stripes_key_value_storage) {
  const FlashAttentionPlan plan = plan_of(card_config(1, 1024, 1152));
  // 1152 / 16 heads gives 72 columns, padded to 80.
  EXPECT_EQ(plan.head_dimension, 72);
  EXPECT_EQ(plan.padded_head_dimension, 80);
  EXPECT_EQ(plan.query_block_rows, 12);
  // 1024 query rows in blocks of 12 need 86 blocks per head, and 16 × 86 = 1376.
  EXPECT_EQ(plan.tasks.size(), 1376U);  // 86 per head
  EXPECT_EQ(plan.key_block_rows, 96);   // the key-row cap for 80 padded columns
  // 1024 key rows in blocks of at most 96 need 11 blocks: one of 94 rows and ten of 93.
  ASSERT_EQ(plan.key_values.size(), 16U * 11);

  bool pair_exceeds_one_transfer = false;
  for (std::uint16_t head = 0; head < 16; ++head) {
    std::set<std::uint16_t> owners;
    for (std::uint16_t k = 0; k < 11; ++k) {
      const AttentionKeyValuePlacement& kv = plan.key_values[head * 11 + k];
      EXPECT_EQ(kv.head, head);
      EXPECT_EQ(kv.key_rows, k == 0 ? 94 : 93);
      // The size follows the 96-row block cap, not the rows held: 96 × 80 × 2 = 15360.
      EXPECT_EQ(kv.matrix_size, 15360U);
      // Two blocks make 30720 bytes, more than one transfer carries, so a head's key/value storage
      // must be striped.
      pair_exceeds_one_transfer = pair_exceeds_one_transfer || 2 * kv.matrix_size > TRANSFER_LIMIT;
      // The head's first 11 task tiles.
      EXPECT_EQ(kv.tile, plan.tasks[head * 86 + k].tile);
      owners.insert(kv.tile);
    }
    EXPECT_EQ(owners.size(), 11U);
  }
  EXPECT_TRUE(pair_exceeds_one_transfer);
  // No key block is full, so every softmax uses the "small" key kernel.
  for (std::size_t k = 0; k < 11; ++k) {
    // Takes compute phase 5k + 2 as round k's softmax phase.
    for (const KernelCommand& c : plan.schedule.phases.at(5 * k + 2).compute()->commands) {
      EXPECT_TRUE(c.specialization.operation.ends_with("_query_small_key_f16")) << c.specialization.operation;
    }
  }
  expect_lowers(plan);
}

TEST(Attention, short_queries_attend_to_a_long_key_value_sequence) {
  FlashAttentionConfig config = card_config(1, 729, 1152);
  config.query_sequence_length = 12;
  config.query_block_rows = 12;
  config.key_block_rows = 13;
  const FlashAttentionPlan plan = plan_of(config);
  ASSERT_EQ(plan.tasks.size(), 16U);
  for (const AttentionTaskPlacement& t : plan.tasks) EXPECT_EQ(t.query_rows, 12);

  // 729 key rows in blocks of 13 need 57 blocks. 45 × 13 + 12 × 12 = 729, which the row check
  // below confirms.
  ASSERT_EQ(plan.key_values.size(), 16U * 57);
  for (std::uint16_t head = 0; head < 16; ++head) {
    std::uint32_t rows = 0;
    for (std::uint16_t k = 0; k < 57; ++k) {
      const AttentionKeyValuePlacement& kv = plan.key_values[head * 57 + k];
      EXPECT_EQ(kv.key_rows, k < 45 ? 13 : 12);
      // 16 heads × 57 blocks occupy tiles 0 to 911.
      EXPECT_EQ(kv.tile, 57 * head + k);  // one task per head: blocks spread over the card
      rows += kv.key_rows;
    }
    EXPECT_EQ(rows, 729U);
  }
  EXPECT_EQ(plan.schedule.phases.size(), 286U);
  expect_lowers(plan);
}

// The pack command on `tile` in compute phase `phase` that copies `head`'s columns.
const KernelCommand* pack_command(const Schedule& schedule, std::size_t phase, std::uint16_t tile,
                                  std::uint16_t head) {
  for (const KernelCommand& c : schedule.phases.at(phase).compute()->commands) {
    // Returns the first match. metadata.at throws on a command without a "head" entry.
    if (c.tile == tile && c.metadata.at("head") == std::to_string(head)) return &c;
  }
  return nullptr;
}

const Allocation* home_of(const Schedule& schedule, TensorId tensor) {
  for (const Allocation& a : schedule.allocations) {
    // Returns the tensor's first home allocation, or null when it has none.
    if (a.tensor == tensor && a.kind.is_home()) return &a;
  }
  return nullptr;
}

TEST(Attention, row_sharded_qkv_composes_into_static_attention_programs) {
  // 17 rows × 88 columns in shards of 6, 6 and 5 rows on tiles 0 to 2, serving as Q, K and V.
  Schedule schedule;
  schedule.tile_count = 32;
  std::vector<RowShardPlacement> shards;
  for (std::uint16_t i = 0; i < 3; ++i) {
    const std::uint16_t rows = i < 2 ? 6 : 5;
    shards.push_back({.tile = i, .row_start = static_cast<std::uint16_t>(6 * i), .rows = rows, .columns = 88,
                      .tensor = TensorId{i}, .address = 0x90000});
    // Each shard row is 88 f16 values, or 176 bytes.
    schedule.allocations.push_back({.tensor = TensorId{i}, .tile = i, .address = 0x90000,
                                    .size = rows * 176U, .live_from = 0, .live_until = RESIDENT,
                                    .kind = AllocationKind::home()});
  }
  const FlashAttentionConfig config{.batch_size = 1,
                                    .query_sequence_length = 0,
                                    .sequence_length = 17,
                                    .hidden_size = 88,
                                    .attention_heads = 4,
                                    .query_block_rows = 0,
                                    .key_block_rows = 0,
                                    .tile_count = 32,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000};
  Result<FlashAttentionPlan> composed = append_flash_attention_from_a16_qkv(schedule, shards, shards, shards, config);
  ASSERT_TRUE(composed.has_value()) << composed.error();
  const FlashAttentionPlan& plan = *composed;
  // 88 columns over 4 heads give 22 columns per head, padded to 32.
  EXPECT_EQ(plan.head_dimension, 22);
  EXPECT_EQ(plan.padded_head_dimension, 32);
  EXPECT_EQ(plan.query_block_rows, 6);
  EXPECT_EQ(plan.key_block_rows, 6);
  // The appended phases go into the schedule passed in, not into the plan's own schedule.
  EXPECT_TRUE(plan.schedule.phases.empty());

  // Head h, block q on tile 3h + q; the plan's tensors follow the three shards.
  ASSERT_EQ(plan.tasks.size(), 12U);
  for (std::uint16_t i = 0; i < 12; ++i) {
    const AttentionTaskPlacement& t = plan.tasks[i];
    EXPECT_EQ(t.tile, i);
    EXPECT_EQ(3 * t.head + t.query_row_start / 6, i);
    // Each task takes five tensor ids, starting after shard tensors 0 to 2. Twelve tasks use ids 3
    // to 62.
    EXPECT_EQ(t.query, TensorId{3 + 5U * i});
    EXPECT_EQ(t.output, TensorId{7 + 5U * i});
  }
  ASSERT_EQ(plan.key_values.size(), 12U);
  for (std::uint16_t j = 0; j < 12; ++j) {
    const AttentionKeyValuePlacement& kv = plan.key_values[j];
    // Each key/value block sits on the same tile as the query task covering the same rows.
    EXPECT_EQ(kv.tile, 3 * kv.head + kv.key_row_start / 6);
    // Key and value ids follow the task ids, starting at 3 + 5 × 12 = 63.
    EXPECT_EQ(kv.key_tensor, TensorId{63 + 2U * j});
    EXPECT_EQ(kv.value_tensor, TensorId{64 + 2U * j});
  }

  // Head 2 starts at column 44: panel 2, offset 12, a 48-column span of 576 bytes per 6-row shard.
  // Head 3 starts at column 66: panel 4, offset 2, a 32-column span. The query pack is compute phase 1.
  const KernelCommand* head2 = pack_command(schedule, 1, 6, 2);
  ASSERT_NE(head2, nullptr);
  EXPECT_EQ(head2->specialization.operation, "attention_pack_query_f16");
  EXPECT_EQ(head2->arguments, (std::vector<std::uint32_t>{6, 48, 12}));
  const Allocation* panels2 = home_of(schedule, head2->inputs.at(0));
  ASSERT_NE(panels2, nullptr);
  // Each 16-column panel of a 6-row shard is 6 × 32 bytes, so panel 2 starts 384 bytes in.
  EXPECT_EQ(panels2->address, 0x90000U + 2 * 6 * 32);
  EXPECT_EQ(panels2->size, 576U);
  const KernelCommand* head3 = pack_command(schedule, 1, 9, 3);
  ASSERT_NE(head3, nullptr);
  // 2 + 22 columns round up to a 32-column span.
  EXPECT_EQ(head3->arguments, (std::vector<std::uint32_t>{6, 32, 2}));
  const Allocation* panels3 = home_of(schedule, head3->inputs.at(0));
  ASSERT_NE(panels3, nullptr);
  EXPECT_EQ(panels3->address, 0x90000U + 4 * 6 * 32);

  // Gathers the attention output back into A16 row shards, placed inside the config's data window.
  Result<std::vector<RowShardPlacement>> gathered =
      append_flash_attention_to_a16_row_shards(schedule, plan, config.data_base, config.data_limit);
  ASSERT_TRUE(gathered.has_value()) << gathered.error();
  ASSERT_EQ(gathered->size(), 3U);
  std::uint32_t rows = 0;
  std::uint16_t largest = 0;
  for (const RowShardPlacement& shard : *gathered) {
    EXPECT_EQ(shard.columns, 88);
    rows += shard.rows;
    largest = std::max(largest, shard.rows);
  }
  // The gathered shards must cover all 17 rows, none larger than the 6-row input shards.
  EXPECT_EQ(rows, 17U);
  EXPECT_EQ(largest, 6);

  // Pack phases, K = 3 rounds and the conversion, then the gather.
  EXPECT_EQ(schedule.phases.size(), 6U + 16 + 2);
  // The lowering gives one program for each of the 32 tiles.
  const auto programs = schedule.lower_tile_programs(exchange::Topology::k770());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  EXPECT_EQ(programs->size(), 32U);
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

}  // namespace
}  // namespace ovu
