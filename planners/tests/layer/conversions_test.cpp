#include "ovu/layer/conversions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovu/kernels.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

Allocation resident(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return {.tensor = TensorId{tensor}, .tile = tile, .address = address, .size = size, .live_from = 0,
          .live_until = RESIDENT, .kind = AllocationKind::home()};
}

// A shard of `rows` rows × 128 columns on tile 0 (tensor 0) and its two 64-column C16 blocks,
// block c on tile `tiles[c]` (tensors 1 and 2), in a schedule holding all three.
struct AddFixture {
  Schedule schedule;
  RowShardPlacement shard;
  std::vector<BlockPlacement> blocks;
};

AddFixture add_fixture(std::uint16_t rows, std::array<std::uint16_t, 2> tiles) {
  AddFixture f;
  f.schedule.tile_count = 2;
  f.shard = {.tile = 0, .row_start = 0, .rows = rows, .columns = 128, .tensor = TensorId{0}, .address = 0xa0000};
  f.schedule.allocations.push_back(resident(0, 0, 0xa0000, std::uint32_t{rows} * 256));
  for (std::uint16_t c = 0; c < 2; ++c) {
    const std::uint32_t address = 0xc0000 + std::uint32_t{c} * rows * 128;
    f.blocks.push_back({.tensor = TensorId{1U + c}, .tile = tiles[c], .address = address, .block_row = 0,
                        .block_column = c, .row_start = 0, .rows = rows,
                        .column_start = static_cast<std::uint16_t>(64 * c), .columns = 64});
    f.schedule.allocations.push_back(resident(1U + c, tiles[c], address, std::uint32_t{rows} * 128));
  }
  return f;
}

TEST(C16ResidualAdd, SendsRemoteBlocksAndAddsEachIntoItsColumns) {
  AddFixture f = add_fixture(12, {1, 0});
  const auto added = append_add_f16_c16_blocks_to_row_shards(f.schedule, {f.shard}, f.blocks);
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(*added, std::vector<RowShardPlacement>{f.shard});
  ASSERT_EQ(f.schedule.phases.size(), 2U);
  const auto* exchange = f.schedule.phases[0].exchange();
  ASSERT_NE(exchange, nullptr);
  ASSERT_EQ(exchange->transfers.size(), 1U);  // only the block on tile 1 moves
  EXPECT_EQ(exchange->transfers[0].bytes, 12U * 128);
  const auto* compute = f.schedule.phases[1].compute();
  ASSERT_NE(compute, nullptr);
  ASSERT_EQ(compute->commands.size(), 2U);
  for (std::size_t c = 0; c < 2; ++c) {
    const KernelCommand& command = compute->commands[c];
    EXPECT_EQ(command.specialization.operation, kernels::ADD_F16_C16_TO_ROW_MAJOR);
    EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{12, static_cast<std::uint32_t>(64 * c), 128}));
    EXPECT_EQ(command.inputs[0], command.output);  // in place
  }
  EXPECT_EQ(testing::verification_failures(f.schedule), "");
}

TEST(C16ResidualAdd, CutsTallBlocksIntoTransfersAndOverflowsIntoAnotherRound) {
  // 200 rows of 64 columns are 25600 bytes: pieces of 129 and 71 rows. Both blocks' four pieces
  // (16512, 9088, 16512, 9088 bytes) exceed one exchange window, so a second round takes the rest.
  AddFixture f = add_fixture(200, {1, 1});
  const auto added = append_add_f16_c16_blocks_to_row_shards(f.schedule, {f.shard}, f.blocks);
  ASSERT_TRUE(added.has_value()) << added.error();
  ASSERT_EQ(f.schedule.phases.size(), 4U);
  std::vector<std::size_t> transfers;
  for (const Phase& phase : f.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      transfers.push_back(exchange->transfers.size());
      for (const Transfer& t : exchange->transfers) EXPECT_LE(t.bytes, 16592U);
    }
  }
  EXPECT_EQ(transfers, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(testing::verification_failures(f.schedule), "");
}

TEST(C16ResidualAdd, RefusesBlocksNoShardHolds) {
  AddFixture f = add_fixture(12, {1, 0});
  BlockPlacement lower = f.blocks[0];
  lower.row_start = 6;  // rows 6 to 17 run past the 12-row shard
  BlockPlacement wide = f.blocks[1];
  wide.column_start = 96;  // columns 96 to 159 of a 128-column shard
  for (const BlockPlacement& block : {lower, wide}) {
    const std::size_t allocations = f.schedule.allocations.size();
    const auto added = append_add_f16_c16_blocks_to_row_shards(f.schedule, {f.shard}, {block});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().text(),
              "C16 residual add requires non-empty inputs and blocks inside one destination shard each");
    EXPECT_EQ(f.schedule.allocations.size(), allocations);
    EXPECT_TRUE(f.schedule.phases.empty());
  }
}

TEST(C16Attention, RefusesBlocksThatLeaveAHeadUncovered) {
  // 24 rows × 128 columns, 2 heads of 64 columns; the key blocks lack column block 1 of rows 12 to 23.
  Schedule schedule;
  schedule.tile_count = 16;
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t r = 0; r < 2; ++r) {
    for (std::uint16_t c = 0; c < 2; ++c) {
      const std::uint64_t tensor = 2U * r + c;
      blocks.push_back({.tensor = TensorId{tensor}, .tile = static_cast<std::uint16_t>(tensor), .address = 0xa0000,
                        .block_row = r, .block_column = c, .row_start = static_cast<std::uint16_t>(12 * r), .rows = 12,
                        .column_start = static_cast<std::uint16_t>(64 * c), .columns = 64});
      schedule.allocations.push_back(resident(tensor, static_cast<std::uint16_t>(tensor), 0xa0000, 12 * 128));
    }
  }
  std::vector<BlockPlacement> partial = blocks;
  partial.pop_back();
  const FlashAttentionConfig config{.batch_size = 1, .sequence_length = 24, .hidden_size = 128, .attention_heads = 2,
                                    .query_block_rows = 12, .tile_count = 16, .data_base = 0xb0000,
                                    .data_limit = 0xe8000};
  const auto plan = append_flash_attention_from_c16_qkv(schedule, blocks, partial, blocks, config);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().text(),
            "C16 attention composition requires one batch and blocks covering the Q, K and V matrices");
  EXPECT_NE(plan.error().note().find("key blocks cover"), std::string::npos) << plan.error();
}

}  // namespace
}  // namespace ovu
