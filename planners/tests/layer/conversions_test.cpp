#include "ovu/layer/conversions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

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

TEST(C16ResidualAdd, AddsEachBlockIntoTheShardHoldingItsRows) {
  // Three 12-row shards of 64 columns on tiles 0 to 2, listed out of row order, and one block of
  // each 12 rows on tile 3.
  Schedule schedule;
  schedule.tile_count = 4;
  const std::array<std::uint16_t, 3> first_rows = {24, 0, 12};
  std::vector<RowShardPlacement> shards;
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t i = 0; i < 3; ++i) {
    shards.push_back({.tile = i, .row_start = first_rows[i], .rows = 12, .columns = 64, .tensor = TensorId{i},
                      .address = 0xa0000});
    schedule.allocations.push_back(resident(i, i, 0xa0000, 12 * 128));
    const auto row = static_cast<std::uint16_t>(12 * i);
    blocks.push_back({.tensor = TensorId{10U + i}, .tile = 3, .address = 0xa0000 + i * 12U * 128, .block_row = i,
                      .block_column = 0, .row_start = row, .rows = 12, .column_start = 0, .columns = 64});
    schedule.allocations.push_back(resident(10U + i, 3, blocks.back().address, 12 * 128));
  }
  ASSERT_TRUE(append_add_f16_c16_blocks_to_row_shards(schedule, shards, blocks).has_value());
  const auto* compute = schedule.phases.back().compute();
  ASSERT_NE(compute, nullptr);
  ASSERT_EQ(compute->commands.size(), 3U);
  // Block b holds rows 12b to 12b + 11: the shard on tile 1, then 2, then 0.
  const std::array<std::uint16_t, 3> tiles = {1, 2, 0};
  for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(compute->commands[b].tile, tiles[b]) << b;
  EXPECT_EQ(testing::verification_failures(schedule), "");

  // Shards that share rows leave a block two places to go.
  shards[2].row_start = 6;
  const std::size_t allocations = schedule.allocations.size();
  const auto overlapping = append_add_f16_c16_blocks_to_row_shards(schedule, shards, blocks);
  ASSERT_FALSE(overlapping.has_value());
  EXPECT_EQ(overlapping.error(),
            CompileError::graph("C16 residual add requires non-empty inputs and blocks inside one destination shard each")
                .with_note("destination shards at rows 0 and 6 share rows"));
  EXPECT_EQ(schedule.allocations.size(), allocations);
}

TEST(C16ResidualAdd, AFailureInTheLastRoundLeavesTheScheduleUnchanged) {
  // The two rounds of CutsTallBlocksIntoTransfersAndOverflowsIntoAnotherRound, with data live in
  // tile 0's exchange window from the second round's exchange phase on: the first round is
  // appended, then the second cannot stage its first piece.
  AddFixture f = add_fixture(200, {1, 1});
  f.schedule.allocations.push_back({.tensor = TensorId{9}, .tile = 0, .address = 0x50000, .size = 0x100,
                                    .live_from = 2, .live_until = 4, .kind = AllocationKind::home()});
  const Schedule before = f.schedule;
  const auto added = append_add_f16_c16_blocks_to_row_shards(f.schedule, {f.shard}, f.blocks);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(),
            CompileError::memory("tile 0 cannot stage 16512 bytes at 0x50000: live data occupies 0x50000..0x50100"));
  EXPECT_EQ(f.schedule, before);
}

TEST(LayerNormToA16, AFailureAtTheLastShardLeavesTheScheduleUnchanged) {
  // Two 8-row shards of 64 columns on tiles 0 and 1. Tile 1's data window is full, so tile 0 owns
  // the affine rows; tile 1 receives them, then finds no room for its output.
  Schedule schedule;
  schedule.tile_count = 2;
  std::vector<RowShardPlacement> input;
  for (std::uint16_t i = 0; i < 2; ++i) {
    input.push_back({.tile = i, .row_start = static_cast<std::uint16_t>(8 * i), .rows = 8, .columns = 64,
                     .tensor = TensorId{i}, .address = 0xc0000});
    schedule.allocations.push_back(resident(i, i, 0xc0000, 8 * 128));
  }
  schedule.allocations.push_back(resident(2, 1, 0xa0000, 0x10000));
  const AppendAffineLayerNormConfig config{
      .data_base = 0xa0000, .data_limit = 0xb0000, .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5F)};
  const Schedule before = schedule;
  const auto norm = append_affine_layer_norm_f16_to_a16(schedule, input, config);
  ASSERT_FALSE(norm.has_value());
  EXPECT_EQ(norm.error(), CompileError::memory("no arena can hold a 1024-byte SRAM allocation"));
  EXPECT_EQ(schedule, before);

  // With room on tile 1 the same layer norm writes both shards in panels of 16 columns.
  schedule.allocations.pop_back();
  const auto fits = append_affine_layer_norm_f16_to_a16(schedule, input, config);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  ASSERT_EQ(fits->affine.front().tile, 0U);
  for (const KernelCommand& command : schedule.phases.back().compute()->commands) {
    EXPECT_EQ(command.specialization.operation, kernels::LAYER_NORM_AFFINE_F16_TO_A16);
  }
}

// 24 rows × 128 columns in four 12 × 64 C16 blocks on tiles 0 to 3, and attention over them with 2
// heads of 64 columns on 16 tiles.
struct AttentionFixture {
  Schedule schedule;
  std::vector<BlockPlacement> blocks;
  FlashAttentionConfig config{.batch_size = 1, .sequence_length = 24, .hidden_size = 128, .attention_heads = 2,
                              .query_block_rows = 12, .tile_count = 16, .data_base = 0xb0000, .data_limit = 0xe8000};

  AttentionFixture() {
    schedule.tile_count = 16;
    for (std::uint16_t r = 0; r < 2; ++r) {
      for (std::uint16_t c = 0; c < 2; ++c) {
        const std::uint64_t tensor = 2U * r + c;
        blocks.push_back({.tensor = TensorId{tensor}, .tile = static_cast<std::uint16_t>(tensor), .address = 0xa0000,
                          .block_row = r, .block_column = c, .row_start = static_cast<std::uint16_t>(12 * r),
                          .rows = 12, .column_start = static_cast<std::uint16_t>(64 * c), .columns = 64});
        schedule.allocations.push_back(resident(tensor, static_cast<std::uint16_t>(tensor), 0xa0000, 12 * 128));
      }
    }
  }

  Result<FlashAttentionPlan> append(Schedule& into) const {
    return append_flash_attention_from_c16_qkv(into, blocks, blocks, blocks, config);
  }
};

TEST(C16Attention, AFailureInTheValuePackLeavesTheScheduleUnchanged) {
  AttentionFixture f;
  Schedule trial = f.schedule;
  ASSERT_TRUE(f.append(trial).has_value());
  // The value pack's exchange phase: the one before the compute phase that packs values.
  std::uint64_t value_exchange = 0;
  for (std::uint64_t p = 1; p < trial.phases.size() && value_exchange == 0; ++p) {
    const auto* compute = trial.phases[p].compute();
    if (compute != nullptr && !compute->commands.empty() &&
        compute->commands.front().specialization.operation == kernels::ATTENTION_PACK_VALUE_F16_C16) {
      value_exchange = p - 1;
    }
  }
  ASSERT_NE(value_exchange, 0U);
  // A tile that receives a value piece there and nothing else the attention stages: data live in
  // its exchange window during that phase alone fails the value pack, after the query and key packs
  // were appended.
  std::optional<std::uint16_t> tile;
  for (const Transfer& transfer : trial.phases[value_exchange].exchange()->transfers) {
    const bool stages_more = std::ranges::any_of(trial.allocations, [&](const Allocation& a) {
      const auto staged = a.kind.staging_phase();
      return staged && *staged > value_exchange && a.tile == transfer.destination_tile;
    });
    if (!stages_more) {
      tile = transfer.destination_tile;
      break;
    }
  }
  ASSERT_TRUE(tile.has_value());
  f.schedule.allocations.push_back({.tensor = TensorId{99}, .tile = *tile, .address = 0x50000, .size = 0x8000,
                                    .live_from = value_exchange, .live_until = value_exchange + 1,
                                    .kind = AllocationKind::home()});
  const Schedule before = f.schedule;
  const auto plan = f.append(f.schedule);
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().text().starts_with(fmt::format("tile {} cannot stage ", *tile))) << plan.error();
  EXPECT_EQ(f.schedule, before);
}

TEST(C16Attention, RefusesBlocksThatLeaveAHeadUncovered) {
  // The key blocks lack column block 1 of rows 12 to 23.
  AttentionFixture f;
  std::vector<BlockPlacement> partial = f.blocks;
  partial.pop_back();
  const auto plan = append_flash_attention_from_c16_qkv(f.schedule, f.blocks, partial, f.blocks, f.config);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().text(),
            "C16 attention composition requires one batch and blocks covering the Q, K and V matrices");
  EXPECT_NE(plan.error().note().find("key blocks cover"), std::string::npos) << plan.error();
}

}  // namespace
}  // namespace ovu
