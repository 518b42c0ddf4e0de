// Flash attention planner: blocking choices, buffer placement, the round structure and every
// failure in the order the planner checks it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "attention/flash_attention_internal.hpp"
#include "ovu/attention/flash_attention.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

using attention::RowRange;

// Two heads of 12 rows, d = 16, query and key blocks of 6 rows on four tiles: head h's tasks sit on
// tiles 2h and 2h + 1 and its key blocks rotate over them, so each round mixes local and remote blocks.
FlashAttentionConfig two_heads() {
  // A query_sequence_length of 0 is accepted here; the error cases below show that any value from
  // 1 to 5 is refused.
  return {.batch_size = 1,
          .query_sequence_length = 0,
          .sequence_length = 12,
          .hidden_size = 32,
          .attention_heads = 2,
          .query_block_rows = 6,
          .key_block_rows = 6,
          .tile_count = 4,
          .data_base = 0xa0000,
          .data_limit = 0xe8000};
}

// A planning failure is recorded as a test failure and a default plan is returned, so the
// assertions that follow fail instead of aborting the whole test binary.
FlashAttentionPlan plan_of(const FlashAttentionConfig& config) {
  Result<FlashAttentionPlan> plan = plan_flash_attention(config);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return plan.value_or(FlashAttentionPlan{});
}

// Returns the first command on `tile` in the compute phase `phase`; when none exists the
// out_of_range exception fails the test.
const KernelCommand& command_on(const Schedule& schedule, std::size_t phase, std::uint16_t tile) {
  for (const KernelCommand& c : schedule.phases.at(phase).compute()->commands) {
    if (c.tile == tile) return c;
  }
  throw std::out_of_range("no command on that tile");
}

// Each case asks for part `index` of `total` rows split into `parts`, with the remainder rows
// given one each to the leading parts.
TEST(AttentionHelpers, balanced_partition_puts_the_larger_parts_first) {
  struct Case {
    std::uint16_t total;
    std::uint64_t parts;
    std::uint64_t index;
    RowRange expected;
  };
  // Traced: 1024 = 11 × 93 + 1, so part 0 has 94 rows and part 10 starts at 94 + 9 × 93 = 931; 729
  // = 57 × 12 + 45, so parts 0..44 have 13 rows, part 45 starts at 45 × 13 = 585 and part 56 at
  // 585 + 11 × 12 = 717.
  const std::vector<Case> cases = {
      {128, 8, 0, {0, 16}},   {128, 8, 7, {112, 16}},  {1024, 11, 0, {0, 94}}, {1024, 11, 1, {94, 93}},
      {1024, 11, 10, {931, 93}}, {729, 57, 44, {572, 13}}, {729, 57, 45, {585, 12}}, {729, 57, 56, {717, 12}},
      {5, 5, 4, {4, 1}},      {65535, 1, 0, {0, 65535}}};
  for (const Case& c : cases) {
    EXPECT_EQ(attention::balanced_partition(c.total, c.parts, c.index), c.expected)
        << c.total << " in " << c.parts << " parts, part " << c.index;
  }
}

// `padded` is the padded head dimension; the cap is never larger than the sequence itself, as the
// {8, 512, 8} and {1, 16, 1} cases show.
TEST(AttentionHelpers, key_row_cap_keeps_every_block_within_one_transfer) {
  struct Case {
    std::uint16_t sequence;
    std::uint16_t padded;
    std::uint16_t cap;
  };
  const std::vector<Case> cases = {
      {128, 48, 128}, {1024, 48, 160}, {1024, 80, 96}, {1024, 512, 16}, {8, 512, 8}, {1024, 64, 128}, {1, 16, 1}};
  for (const Case& c : cases) {
    const Result<std::uint16_t> cap = attention::key_row_cap(c.sequence, c.padded);
    ASSERT_TRUE(cap.has_value()) << cap.error();
    EXPECT_EQ(*cap, c.cap) << "sequence " << c.sequence << ", padded " << c.padded;
    // Every returned cap must give key/value blocks that fit one exchange transfer.
    EXPECT_LE(*attention::key_value_block_bytes(*cap, c.padded), attention::EXCHANGE_LIMIT_BYTES);
  }
  // With 528 padded columns not even one key row fits, so the cap is an error rather than zero.
  EXPECT_EQ(attention::key_row_cap(1024, 528).error(),
            CompileError::graph("one attention key row exceeds the exchange limit"));
  // Block bytes beyond 32 bits count as over the limit, not as a wrapped small size.
  EXPECT_EQ(attention::key_value_block_bytes(65535, 65535), std::nullopt);
}

// `maximum` bounds the rows per key block; the chosen size weighs the padded rows against the
// number of blocks.
TEST(AttentionHelpers, automatic_key_blocks_trade_padding_against_block_count) {
  struct Case {
    std::uint16_t sequence;
    std::uint16_t maximum;
    std::uint16_t rows;
  };
  const std::vector<Case> cases = {
      {128, 128, 128},  // one block beats two of 64 (144 < 160 rows with overhead)
      {128, 96, 64},    // two blocks of 64 beat 96 + 32
      {1024, 96, 96},   // 94 to 96 rows all give 11 blocks of 96 padded rows: the largest wins
      {729, 13, 13},
      {4, 4, 4},
      {1, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(attention::select_key_block_rows(c.sequence, c.maximum), c.rows)
        << "sequence " << c.sequence << ", at most " << c.maximum;
  }
}

// allocate rounds the cursor up to the alignment, returns that address and advances the cursor
// past the size; on overflow it returns a Memory error and leaves the cursor untouched.
TEST(AttentionHelpers, allocate_aligns_the_cursor_and_refuses_to_leave_32_bits) {
  std::uint32_t cursor = 0xa0004;
  // 0xa0004 rounds up to 0xa0008, and 0xa0008 + 12 = 0xa0014.
  EXPECT_EQ(attention::allocate(cursor, 12, 8), 0xa0008U);
  EXPECT_EQ(cursor, 0xa0014U);

  const CompileError overflow = CompileError::memory("attention allocation overflow");
  cursor = 0xfffffffc;  // rounding up to 8 would leave 32 bits
  EXPECT_EQ(attention::allocate(cursor, 0, 8).error(), overflow);
  EXPECT_EQ(cursor, 0xfffffffcU);
  // 0xfffffff0 + 0x10 is 2^32, one past the largest 32-bit value.
  cursor = 0xfffffff0;  // aligned, but the end would leave 32 bits
  EXPECT_EQ(attention::allocate(cursor, 0x10, 8).error(), overflow);
  EXPECT_EQ(cursor, 0xfffffff0U);
  // 0xfffffff0 + 0xf = 0xffffffff still fits, so an end exactly at the top of the 32-bit range is
  // accepted.
  EXPECT_EQ(attention::allocate(cursor, 0xf, 8), 0xfffffff0U);
  EXPECT_EQ(cursor, 0xffffffffU);
}

// Uses two_heads(): 32 hidden columns over 2 heads give d = 16, and 12 rows in blocks of 6 give 2
// query tasks and 2 key blocks per head.
TEST(FlashAttention, places_buffers_numbers_tensors_and_streams_blocks_round_by_round) {
  const FlashAttentionPlan plan = plan_of(two_heads());
  EXPECT_EQ(plan.head_dimension, 16);
  EXPECT_EQ(plan.padded_head_dimension, 16);
  EXPECT_EQ(plan.query_block_rows, 6);
  EXPECT_EQ(plan.key_block_rows, 6);
  EXPECT_EQ(plan.key_block_columns, 16);

  // Task 1: head 0, rows 6..12 on tile 1; query 192 bytes, accumulator 72 × 6, weights 40 × 6, output 192.
  ASSERT_EQ(plan.tasks.size(), 4U);
  // The addresses follow one cursor from the data base: query 6 × 16 × 2 = 192 bytes gives
  // 0xa00c0, accumulator 72 × 6 = 0x1b0 gives 0xa0270, weights 40 × 6 = 0xf0 gives 0xa0360, and
  // output 192 ends at 0xa0420; the score block sits apart at 0x80000.
  const AttentionTaskPlacement expected_task{.batch = 0,
                                             .head = 0,
                                             .query_row_start = 6,
                                             .query_rows = 6,
                                             .tile = 1,
                                             .query = TensorId{5},
                                             .accumulator = TensorId{6},
                                             .scores = TensorId{7},
                                             .weights = TensorId{8},
                                             .output = TensorId{9},
                                             .query_address = 0xa0000,
                                             .accumulator_address = 0xa00c0,
                                             .scores_address = 0x80000,
                                             .weights_address = 0xa0270,
                                             .output_address = 0xa0360};
  EXPECT_EQ(plan.tasks[1], expected_task);
  // Task i sits on tile i: head 0 uses tiles 0 and 1, head 1 uses tiles 2 and 3.
  for (std::size_t i = 0; i < plan.tasks.size(); ++i) EXPECT_EQ(plan.tasks[i].tile, i);

  // Blocks rotate over the head's task tiles and follow the task buffers on the owner's cursor.
  ASSERT_EQ(plan.key_values.size(), 4U);
  // Block i is owned by tile i, so each head's two blocks lie on its own two task tiles.
  const std::vector<std::uint16_t> owners = {0, 1, 2, 3};
  for (std::size_t i = 0; i < plan.key_values.size(); ++i) {
    const AttentionKeyValuePlacement& kv = plan.key_values[i];
    EXPECT_EQ(kv.tile, owners[i]);
    EXPECT_EQ(kv.key_tensor, TensorId{20 + 2 * i});
    EXPECT_EQ(kv.value_tensor, TensorId{21 + 2 * i});
    // Each block's key follows its owner's task buffers at 0xa0420, and its value follows the
    // 512-byte key at 0xa0620.
    EXPECT_EQ(kv.key_address, 0xa0420U);
    EXPECT_EQ(kv.value_address, 0xa0620U);
    EXPECT_EQ(kv.matrix_size, 512U);
  }
  EXPECT_EQ(plan.key_values[1].key_row_start, 6);

  const Schedule& s = plan.schedule;
  EXPECT_TRUE(s.layouts.empty());
  EXPECT_EQ(s.tile_count, 4);
  // The value block ends at 0xa0620 + 0x200 = 0xa0820, which is 0x820 past the data base on every
  // tile.
  EXPECT_EQ(s.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 0x820}, {1, 0x820}, {2, 0x820}, {3, 0x820}}));

  // 11 phases: two rounds of exchange + four kernels, then the conversion.
  ASSERT_EQ(s.phases.size(), 11U);
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    // Exchanges sit at phases 0 and 5; phases 1 to 4 and 6 to 9 hold each round's four kernels,
    // and phase 10 is the conversion, which is compute although 10 % 5 == 0.
    EXPECT_EQ(s.phases[p].is_exchange(), p % 5 == 0 && p != 10) << "phase " << p;
    if (const auto* compute = s.phases[p].compute()) {
      EXPECT_EQ(compute->op, OpId{p});
    }
  }
  // Round 0 sends each head's first block from its owner to the other task tile; round 1 sends the
  // second block back the other way.
  const std::vector<Transfer> round0 = {{0, 1, TensorId{20}, 512}, {0, 1, TensorId{21}, 512},
                                        {2, 3, TensorId{24}, 512}, {2, 3, TensorId{25}, 512}};
  EXPECT_EQ(s.phases[0].exchange()->transfers, round0);
  const std::vector<Transfer> round1 = {{1, 0, TensorId{22}, 512}, {1, 0, TensorId{23}, 512},
                                        {3, 2, TensorId{26}, 512}, {3, 2, TensorId{27}, 512}};
  EXPECT_EQ(s.phases[5].exchange()->transfers, round1);

  // Homes of the tasks and blocks, then a staging pair per remote block, round by round.
  ASSERT_EQ(s.allocations.size(), 20U + 8U + 8U);
  // The score block also receives the FP32 weighted values (6 rows × 16 columns × 4 bytes),
  // more than its 16 × 6 FP16 scores.
  EXPECT_EQ(s.allocations[7], (Allocation{TensorId{7}, 1, 0x80000, 384, 0, 11, AllocationKind::home()}));
  // The output is only written by the conversion, so it is live from phase 10 until the end of the
  // 11 phases.
  EXPECT_EQ(s.allocations[9], (Allocation{TensorId{9}, 1, 0xa0360, 192, 10, 11, AllocationKind::home()}));
  EXPECT_EQ(s.allocations[20], (Allocation{TensorId{20}, 0, 0xa0420, 512, 0, 11, AllocationKind::home()}));
  // Index 28 is the first staging allocation after 20 task homes and 8 block homes; the key
  // received in round 0 is last read by the QK kernel in phase 1.
  EXPECT_EQ(s.allocations[28],
            (Allocation{TensorId{20}, 1, 0x50000, 512, 0, 1, AllocationKind::exchange_staging(0)}));
  // The received value stays live through phase 3, where the PV kernel reads it, and is placed
  // right after the 512-byte key.
  EXPECT_EQ(s.allocations[29],
            (Allocation{TensorId{21}, 1, 0x50200, 512, 0, 3, AllocationKind::exchange_staging(0)}));
  // Round 1 reuses the same staging addresses on tile 0 because the round-0 buffers there are no
  // longer live.
  EXPECT_EQ(s.allocations[32],
            (Allocation{TensorId{22}, 0, 0x50000, 512, 5, 6, AllocationKind::exchange_staging(5)}));
  EXPECT_EQ(s.allocations[33],
            (Allocation{TensorId{23}, 0, 0x50200, 512, 5, 8, AllocationKind::exchange_staging(5)}));

  // Round 0 on tile 1: its queries 6..12 against key rows 0..6 received from tile 0.
  const std::map<std::string, std::string> block_metadata = {
      {"batch", "0"},       {"head", "0"},          {"sequence_length", "12"},
      {"head_dimension", "16"}, {"query_row_start", "6"}, {"query_rows", "6"},
      {"key_row_start", "0"}, {"key_rows", "6"},       {"causal", "false"}};
  const auto with_label = [&](const char* label) {
    auto metadata = block_metadata;
    metadata["label"] = label;
    return metadata;
  };
  const std::vector<KernelCommand> expected = {
      {1, TensorId{7}, {TensorId{5}, TensorId{20}}, {},
       {"attention_qk_init_large_rows", {6, 16, 16}, 6, "attention-qk-batch-0-head-0-queries-6-12-keys-0-6", 8},
       {{"label", "FlashAttention QK AMP"}, {"batch", "0"}, {"head", "0"}, {"query_rows", "6"}, {"key_rows", "6"}}},
      {1, TensorId{8}, {TensorId{7}, TensorId{7}}, {},
       {"attention_softmax_large_query_large_key_f16", {6, 6}, 6,
        "attention-softmax-batch-0-head-0-queries-6-12-keys-0-6", 8},
       with_label("FlashAttention block softmax")},
      {1, TensorId{7}, {TensorId{8}, TensorId{21}}, {},
       {"attention_pv_init_large_rows", {6, 16, 16}, 6, "attention-pv-batch-0-head-0", 8},
       with_label("FlashAttention PV AMP")},
      {1, TensorId{6}, {TensorId{7}, TensorId{8}}, {},
       {"attention_merge_large_query_initial_block_f16", {6, 16}, 6, "attention-merge-batch-0-head-0", 8},
       with_label("FlashAttention FP32 block merge")},
  };
  // Phases 1 to 4 on tile 1 are QK, softmax, PV and merge, in that order.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(command_on(s, 1 + i, 1), expected[i]);
  // Phase 9 is the last round's merge, so it uses the final-block variant rather than the initial
  // one.
  EXPECT_EQ(command_on(s, 9, 1).specialization.operation, "attention_merge_large_query_final_block_f16");

  // The argument 48 is 6 rows × 16 columns / 2 value pairs, and the accumulator and query tensors
  // are the inputs.
  const KernelCommand conversion{1,
                                 TensorId{9},
                                 {TensorId{6}, TensorId{5}},
                                 {48},
                                 {"attention_f32_to_f16", {6, 16}, 6, "batch-0-head-0-queries-6-12", 8},
                                 {{"label", "Attention FP16 output"},
                                  {"batch", "0"},
                                  {"head", "0"},
                                  {"query_row_start", "6"},
                                  {"query_rows", "6"}}};
  EXPECT_EQ(command_on(s, 10, 1), conversion);
  // Every task tile runs one command per compute phase.
  for (std::size_t p = 1; p < s.phases.size(); ++p) {
    // Exchange phases are skipped; each of the four task tiles must run exactly one command in
    // every compute phase.
    if (const auto* compute = s.phases[p].compute()) {
      EXPECT_EQ(compute->commands.size(), 4U) << "phase " << p;
    }
  }
  // An empty string from verification_failures means the schedule passed every check that helper
  // makes.
  EXPECT_EQ(testing::verification_failures(s), "");
}

TEST(FlashAttention, uneven_blocks_are_small_and_merges_follow_the_rounds) {
  // 13 rows in blocks of 5: parts of 5, 4 and 4 rows, for queries and keys alike.
  FlashAttentionConfig config = two_heads();
  // 13 rows in blocks of 5 need 3 parts, balanced as 5, 4 and 4; 2 heads × 3 query tasks fill the
  // 6 tiles.
  config.sequence_length = 13;
  config.query_block_rows = 5;
  config.key_block_rows = 5;
  config.tile_count = 6;
  const FlashAttentionPlan plan = plan_of(config);
  ASSERT_EQ(plan.tasks.size(), 6U);
  // 3 rounds of one exchange and four kernels each make 15 phases, and the conversion is the 16th.
  ASSERT_EQ(plan.schedule.phases.size(), 16U);
  const Schedule& s = plan.schedule;

  // Tile 1 holds queries 5..9 ("small"); round k brings key block k (5, 4, 4 rows).
  EXPECT_EQ(command_on(s, 1, 0).specialization.operation, "attention_qk_init_large_rows");
  EXPECT_EQ(command_on(s, 1, 1).specialization.operation, "attention_qk_init_small_rows");
  EXPECT_EQ(command_on(s, 2, 1).specialization.operation, "attention_softmax_small_query_large_key_f16");
  // Phase 7 is the softmax of round 1, whose key block has 4 rows, so tile 0's 5-row queries meet
  // a small key block of shape {5, 4}.
  EXPECT_EQ(command_on(s, 7, 0).specialization.operation, "attention_softmax_large_query_small_key_f16");
  EXPECT_EQ(command_on(s, 7, 0).specialization.shape, (std::vector<std::uint64_t>{5, 4}));
  // Round 1 brings key block 1, rows 5..9, to the 4 query rows 5..9 on tile 1.
  EXPECT_EQ(command_on(s, 6, 1).specialization.role, "attention-qk-batch-0-head-0-queries-5-9-keys-5-9");
  EXPECT_EQ(command_on(s, 8, 1).specialization.operation, "attention_pv_init_small_rows");
  const std::vector<std::string> merges = {"attention_merge_small_query_initial_block_f16",
                                           "attention_merge_small_query_middle_block_f16",
                                           "attention_merge_small_query_final_block_f16"};
  // Merges fall in phases 4, 9 and 14, the fourth kernel of each round; tile 2 holds head 0's last
  // 4 query rows, so all three are small-query merges.
  for (std::size_t k = 0; k < merges.size(); ++k) EXPECT_EQ(command_on(s, 5 * k + 4, 2).specialization.operation, merges[k]);
  // The conversion covers ⌈rows × d / 2⌉ value pairs: 4 × 16 / 2.
  EXPECT_EQ(command_on(s, 15, 2).arguments, (std::vector<std::uint32_t>{32}));
  // The three-round schedule with uneven blocks must also pass verification.
  EXPECT_EQ(testing::verification_failures(s), "");
}

TEST(FlashAttention, a_single_key_block_on_the_task_tile_needs_no_exchange) {
  // Two tiles for two heads: one task per head, and head h's only block lands on tile h.
  FlashAttentionConfig config = two_heads();
  // Zero block rows ask the planner to choose; it takes the whole 12-row sequence, giving one task
  // per head.
  config.query_block_rows = 0;
  config.key_block_rows = 0;
  config.tile_count = 2;
  const FlashAttentionPlan plan = plan_of(config);
  EXPECT_EQ(plan.query_block_rows, 12);
  EXPECT_EQ(plan.key_block_rows, 12);
  // One exchange phase, the four kernels of the single round and the conversion.
  ASSERT_EQ(plan.schedule.phases.size(), 6U);
  ASSERT_TRUE(plan.schedule.phases[0].is_exchange());
  // The exchange phase is still present but carries no transfers, since every block is already on
  // its task's tile.
  EXPECT_TRUE(plan.schedule.phases[0].exchange()->transfers.empty());
  for (const Allocation& a : plan.schedule.allocations) EXPECT_TRUE(a.kind.is_home()) << a;
  // With one key block the merge is both first and last, so the single-block variant runs.
  EXPECT_EQ(command_on(plan.schedule, 4, 1).specialization.operation, "attention_merge_large_query_single_block_f16");
  EXPECT_EQ(testing::verification_failures(plan.schedule), "");
}

TEST(FlashAttention, explicit_block_sizes_are_capped_at_their_sequence) {
  FlashAttentionConfig config = two_heads();
  // The requested sizes above the sequence are reduced to the 12-row sequence, giving one query
  // task per head.
  config.query_block_rows = 100;
  config.key_block_rows = 100;  // above the sequence, but not above the key-row cap once capped
  const FlashAttentionPlan plan = plan_of(config);
  EXPECT_EQ(plan.query_block_rows, 12);
  EXPECT_EQ(plan.key_block_rows, 12);
  EXPECT_EQ(plan.key_block_columns, 16);
  EXPECT_EQ(plan.tasks.size(), 2U);
  EXPECT_EQ(testing::verification_failures(plan.schedule), "");
}

TEST(FlashAttention, short_sequences_search_only_their_own_length) {
  FlashAttentionConfig config = two_heads();
  // With automatic blocking and 4 rows, the chosen block cannot exceed the 4-row sequence.
  config.sequence_length = 4;
  config.query_block_rows = 0;
  config.key_block_rows = 0;
  const FlashAttentionPlan plan = plan_of(config);
  // All 4 rows fit one query block, so there is one task per head.
  EXPECT_EQ(plan.query_block_rows, 4);
  EXPECT_EQ(plan.tasks.size(), 2U);
  EXPECT_EQ(testing::verification_failures(plan.schedule), "");
}

TEST(FlashAttention, automatic_key_blocks_keep_the_scores_of_long_query_tasks_in_interleaved_memory) {
  // One tile holds all 1024 queries: a round's FP16 scores may take 0x8000 bytes, so 16 key columns.
  const FlashAttentionConfig config{.batch_size = 1,
                                    .sequence_length = 1024,
                                    .hidden_size = 16,
                                    .attention_heads = 1,
                                    .tile_count = 1,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000};
  const FlashAttentionPlan plan = plan_of(config);
  EXPECT_EQ(plan.query_block_rows, 1024);
  // Only 16 key rows are chosen although the sequence has 1024 rows, because one task holds every
  // query row and each round's scores must stay within interleaved memory.
  EXPECT_EQ(plan.key_block_rows, 16);
  EXPECT_EQ(plan.key_block_columns, 16);
  EXPECT_EQ(testing::verification_failures(plan.schedule), "");
}

// Each case breaks one setting of two_heads() or uses its own configuration, and the planner must
// return exactly the error of the check it reaches first.
TEST(FlashAttention, reports_the_first_failing_check) {
  const CompileError invalid =
      CompileError::graph("flash attention requires non-zero dimensions, integral heads, and aligned memory");
  struct Case {
    const char* name;
    FlashAttentionConfig config;
    CompileError error;
  };
  // Builds a two_heads() configuration with one change applied.
  const auto with = [](auto change) {
    FlashAttentionConfig config = two_heads();
    change(config);
    return config;
  };
  // Traces: 65522 rounded up to a multiple of 16 is 65536, above 16 bits; 1040 / 16 heads = 65, an
  // odd head dimension; 1000 rows in 1-row blocks for 2 heads need 2000 tasks; 514 columns pad to
  // 528, the same width key_row_cap refuses above; 1152 / 16 heads = 72.
  const std::vector<Case> cases = {
      {"no batch", with([](auto& c) { c.batch_size = 0; }),
       invalid.with_note("batch 0, sequence length 12, hidden size 32, heads 2 and tiles 4 must all be non-zero")},
      {"no keys", with([](auto& c) { c.sequence_length = 0; }),
       invalid.with_note("batch 1, sequence length 0, hidden size 32, heads 2 and tiles 4 must all be non-zero")},
      {"no hidden", with([](auto& c) { c.hidden_size = 0; }),
       invalid.with_note("batch 1, sequence length 12, hidden size 0, heads 2 and tiles 4 must all be non-zero")},
      {"no heads", with([](auto& c) { c.attention_heads = 0; }),
       invalid.with_note("batch 1, sequence length 12, hidden size 32, heads 0 and tiles 4 must all be non-zero")},
      {"no tiles", with([](auto& c) { c.tile_count = 0; }),
       invalid.with_note("batch 1, sequence length 12, hidden size 32, heads 2 and tiles 0 must all be non-zero")},
      {"5 query rows", with([](auto& c) { c.query_sequence_length = 5; }),
       invalid.with_note("query sequence length 5 is neither 0 nor at least 6")},
      {"fractional heads", with([](auto& c) { c.hidden_size = 33; }),
       invalid.with_note("2 heads do not divide the hidden size 33")},
      {"empty window", with([](auto& c) { c.data_limit = c.data_base; }),
       invalid.with_note("data base 0xa0000 is not below data limit 0xa0000")},
      {"unaligned window", with([](auto& c) { c.data_base = 0xa0004; }),
       invalid.with_note("data base 0xa0004 is not a multiple of 8")},
      {"padded head beyond 16 bits", with([](auto& c) { c.hidden_size = 65522, c.attention_heads = 1; }),
       invalid.with_note("head dimension 65522 padded to 16 columns does not fit 16 bits")},
      {"odd head", with([](auto& c) { c.hidden_size = 1040, c.attention_heads = 16; }),
       CompileError::graph("FP16 attention finalization requires an even head dimension")},
      {"more pairs than tiles", with([](auto& c) { c.attention_heads = 8, c.query_block_rows = 0; }),
       CompileError::graph("attention needs at least 8 tiles, one for each batch/head")},
      {"one-row query blocks",
       {.batch_size = 1, .sequence_length = 1000, .hidden_size = 128, .attention_heads = 2, .query_block_rows = 1,
        .tile_count = 1472, .data_base = 0xa0000, .data_limit = 0xe8000},
       CompileError::graph(
           "attention needs 2000 query tasks but only 1472 tiles are available; increase query_block_rows")},
      {"key row too wide", with([](auto& c) { c.hidden_size = 514, c.attention_heads = 1; }),
       CompileError::graph("one attention key row exceeds the exchange limit")},
      {"key blocks too large",
       {.batch_size = 1, .sequence_length = 1024, .hidden_size = 1152, .attention_heads = 16, .key_block_rows = 100,
        .tile_count = 1472, .data_base = 0xa0000, .data_limit = 0xe8000},
       CompileError::graph("attention key blocks may contain at most 96 rows for head dimension 72")},
      {"cursor leaves 32 bits", with([](auto& c) { c.data_base = 0xfffffc00, c.data_limit = 0xffffffff; }),
       CompileError::memory("attention allocation overflow")},
      {"score block too large",
       {.batch_size = 1, .query_sequence_length = 128, .sequence_length = 160, .hidden_size = 768,
        .attention_heads = 16, .query_block_rows = 128, .key_block_rows = 160, .tile_count = 1472,
        .data_base = 0xa0000, .data_limit = 0xe8000},
       CompileError::memory("attention score block for tile 0 exceeds interleaved SRAM")},
      {"window exhausted", with([](auto& c) { c.data_limit = 0xa0100; }),
       CompileError::memory("attention data exhausts tile 0: 0xa0820 exceeds 0xa0100")},
      {"window beyond tile SRAM", with([](auto& c) { c.data_base = 0xe7c00, c.data_limit = 0xf0000; }),
       CompileError::memory("attention data exhausts tile 0: 0xe8420 exceeds 0xe8000")},
      {"window over the score block", with([](auto& c) { c.data_base = 0x7ff00; }),
       CompileError::memory("attention data on tile 0 overlaps its score block at 0x80000")},
      {"window over the staging area", with([](auto& c) { c.data_base = 0x4ff00, c.data_limit = 0x80000; }),
       CompileError::memory("attention data on tile 0 overlaps its staging area at 0x50000")},
  };
  // Each case must fail, and the name identifies the failing case in the report.
  for (const Case& c : cases) {
    const Result<FlashAttentionPlan> plan = plan_flash_attention(c.config);
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }
}

// The bound is checked before the plan's buffers and phases are built, so a plan this large is
// refused without constructing it.
TEST(FlashAttention, refuses_plans_beyond_the_task_round_bound_before_building_them) {
  // 1473 pairs on 12200 tiles: 8 query blocks of 512 rows each, so 128 key blocks of 32 rows keep
  // each round's scores within interleaved memory.
  const FlashAttentionConfig config{.batch_size = 1473,
                                    .sequence_length = 4096,
                                    .hidden_size = 64,
                                    .attention_heads = 1,
                                    .tile_count = 12200,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000};
  const Result<FlashAttentionPlan> plan = plan_flash_attention(config);
  ASSERT_FALSE(plan.has_value());
  // 1473 pairs × 8 query blocks = 11784 tasks, and 4096 / 32 = 128 key blocks per task, giving
  // 11784 × 128 = 1508352 rounds.
  EXPECT_EQ(plan.error(), CompileError::graph("flash attention needs 1508352 task rounds (11784 query tasks x 128 "
                                              "key blocks), more than the 262144 one plan may hold"));
}

TEST(FlashAttention, a_window_ending_exactly_at_the_data_is_accepted) {
  FlashAttentionConfig config = two_heads();
  // 0xa0820 is exactly where the last value block ends, so a limit equal to the data's end is
  // accepted.
  config.data_limit = 0xa0820;
  EXPECT_EQ(testing::verification_failures(plan_of(config).schedule), "");
  // Tiles that only own blocks or only hold tasks stay clear of the fixed areas when the window
  // starts right after them.
  config.data_base = 0x58000;
  // This window runs up to 0x80000, where the score block starts.
  config.data_limit = 0x80000;
  // The moved window must also pass verification on every tile, whether the tile holds tasks,
  // blocks or both.
  EXPECT_EQ(testing::verification_failures(plan_of(config).schedule), "");
}

}  // namespace
}  // namespace ovu
