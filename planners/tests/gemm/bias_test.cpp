// Bias addition over C16 output blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "ovu/gemm/bias.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

// The data window shared by every block placement and arena here. LIMIT is the end of tile SRAM
// that the arena errors below report, so a window ending past it is rejected.
constexpr std::uint32_t BASE = 0xa0000;
constexpr std::uint32_t LIMIT = 0xe8000;

// Builds a 64-column C16 output block at grid position (block_row, block_column). Every block is
// placed at BASE, so two blocks on one tile overlap unless the caller moves one. The starts follow
// from the grid: block_row 1 and block_column 2 with the default 12 rows give row_start 12 and
// column_start 128.
BlockPlacement c16_block(std::uint64_t tensor, std::uint16_t tile, std::uint16_t block_row,
                         std::uint16_t block_column, std::uint16_t rows = 12) {
  return BlockPlacement{.tensor = TensorId{tensor},
                        .tile = tile,
                        .address = BASE,
                        .block_row = block_row,
                        .block_column = block_column,
                        .row_start = static_cast<std::uint16_t>(block_row * rows),
                        .rows = rows,
                        .column_start = static_cast<std::uint16_t>(block_column * 64),
                        .columns = 64};
}

// A schedule holding each block's resident home region and nothing else.
Schedule holding(const std::vector<BlockPlacement>& blocks, std::uint16_t tiles) {
  Schedule schedule;
  schedule.tile_count = tiles;
  for (const BlockPlacement& b : blocks) {
    // One resident home allocation per block, sized at two bytes per element: a default 12 x 64
    // block takes 1536 bytes.
    schedule.allocations.push_back(Allocation{.tensor = b.tensor,
                                              .tile = b.tile,
                                              .address = b.address,
                                              .size = std::uint32_t{b.rows} * b.columns * 2,
                                              .live_from = 0,
                                              .live_until = RESIDENT,
                                              .kind = AllocationKind::home()});
  }
  return schedule;
}

// Every case starts from an empty schedule and expects the matching error with no phase appended,
// so a rejected input must leave the schedule's phases untouched.
TEST(BlockedBias, RejectsUnsupportedOutputsAndArenas) {
  struct Case {
    const char* what;
    std::vector<BlockPlacement> outputs;
    std::vector<MemoryArena> arenas;
    std::uint16_t tiles;
    CompileError error;
  };
  // Most cases share this headline and differ only in the note. The skipped-column and tile-range
  // cases expect different headlines with no note.
  const CompileError unsupported = CompileError::graph("C16 bias add requires 64-column output blocks and aligned SRAM");
  // Only the width changes, so the 64-column check is the one that fails.
  BlockPlacement wide = c16_block(0, 0, 0, 0);
  wide.columns = 128;
  // The arena cases move one bound at a time: BASE + 4 breaks the 8-byte alignment, BASE..BASE is
  // empty, 0x200000 passes LIMIT and 0x50000 starts inside the exchange window. Block columns 0
  // and 2 leave column 1 uncovered. Tile 4 is out of range because a 4-tile schedule numbers its
  // tiles 0..3.
  const std::vector<Case> cases = {
      {"no output blocks", {}, {{BASE, LIMIT}}, 4, unsupported.with_note("there are no output blocks")},
      {"a 128-column block", {wide}, {{BASE, LIMIT}}, 4,
       unsupported.with_note("output tensor 0 has 128 columns, not 64")},
      {"unaligned arena base", {c16_block(0, 0, 0, 0)}, {{BASE + 4, LIMIT}}, 4,
       unsupported.with_note("the lowest arena base 0xa0004 is not a multiple of 8")},
      {"empty arena", {c16_block(0, 0, 0, 0)}, {{BASE, BASE}}, 4,
       unsupported.with_note("the arenas 0xa0000..0xa0000 hold nothing")},
      {"no arena", {c16_block(0, 0, 0, 0)}, {}, 4, unsupported.with_note("there is no SRAM arena")},
      {"an arena past tile SRAM", {c16_block(0, 0, 0, 0)}, {{BASE, 0x200000}}, 4,
       unsupported.with_note("the arenas end at 0x200000, past the end of tile SRAM at 0xe8000")},
      {"an arena over the exchange window", {c16_block(0, 0, 0, 0)}, {{0x50000, LIMIT}}, 4,
       unsupported.with_note(
           "arena 0x50000..0xe8000 overlaps the exchange window 0x50000..0x58000 where slices are staged")},
      {"a skipped column", {c16_block(0, 0, 0, 0), c16_block(1, 1, 0, 2)}, {{BASE, LIMIT}}, 4,
       CompileError::graph("C16 output has a missing column block")},
      {"a block beyond the schedule's tiles", {c16_block(0, 0, 0, 0), c16_block(1, 4, 1, 0)}, {{BASE, LIMIT}}, 4,
       CompileError::graph("C16 output block on tile 4 lies outside the schedule's 4 tiles")},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = c.tiles;
    // The arena form of the call, checked against a list of arenas instead of a single base and
    // limit.
    const auto slices = append_bias_f16_c16_in_arenas(schedule, c.outputs, c.arenas);
    ASSERT_FALSE(slices.has_value()) << c.what;
    EXPECT_EQ(slices.error(), c.error) << c.what;
    EXPECT_TRUE(schedule.phases.empty()) << c.what;
  }
}

TEST(BlockedBias, AddsToAnF16GemmOutputAndVerifies) {
  // 48 rows in 24-row blocks and 128 columns in 64-column blocks give a 2 x 2 grid of output
  // blocks over 3 tiles. That is two column blocks, and so two bias slices.
  const Result<BlockedGemmPlan> gemm = plan_blocked_gemm(BlockedGemmConfig{.rows = 48,
                                                                          .inner_dimension = 64,
                                                                          .columns = 128,
                                                                          .block_dimension = 64,
                                                                          .inner_block_dimension = 32,
                                                                          .row_block_dimension = 24,
                                                                          .tile_count = 3,
                                                                          .data_base = BASE,
                                                                          .data_limit = LIMIT,
                                                                          .data_type = GemmDataType::f16()});
  ASSERT_TRUE(gemm.has_value()) << gemm.error();
  Schedule schedule = gemm->schedule;
  // The bias phases are appended after the GEMM's own, so this count is the index of the first of
  // them.
  const std::size_t phases = schedule.phases.size();
  const auto slices = append_bias_f16_c16(schedule, gemm->output, BASE, LIMIT);
  ASSERT_TRUE(slices.has_value()) << slices.error();
  ASSERT_EQ(slices->size(), 2U);
  // Output blocks (row, column) (0,0) (0,1) (1,0) (1,1) on tiles 1, 2, 0, 1.
  const std::uint64_t first_free = std::ranges::max(gemm->schedule.allocations, {}, &Allocation::tensor).tensor.value + 1;
  for (std::uint16_t c = 0; c < 2; ++c) {
    // output[0] and output[1] are the row-0 blocks of columns 0 and 1. Each slice sits on the tile
    // of that block as a single row of 64 values.
    const BlockPlacement& slice = (*slices)[c];
    EXPECT_EQ(slice.tensor, TensorId{first_free + c});
    EXPECT_EQ(slice.tile, gemm->output[c].tile);
    EXPECT_EQ(slice.block_column, c);
    EXPECT_EQ(slice.rows, 1);
    EXPECT_EQ(slice.column_start, 64 * c);
    EXPECT_GE(slice.address, BASE);
  }
  // One exchange phase delivers the slices and one compute phase adds them.
  ASSERT_EQ(schedule.phases.size(), phases + 2);
  // Transfers read as source tile, destination tile, tensor and bytes. Block (1,0) on tile 0 needs
  // slice 0 from tile 1, and block (1,1) on tile 1 needs slice 1 from tile 2. 64 FP16 values make
  // 128 bytes. Block (0,0) already shares tile 1 with slice 0, so nothing is sent to it.
  EXPECT_EQ(schedule.phases[phases].exchange()->transfers,
            (std::vector<Transfer>{{1, 0, (*slices)[0].tensor, 128}, {2, 1, (*slices)[1].tensor, 128}}));
  // One add per output block: 4 commands for the 2 x 2 grid.
  const auto& commands = schedule.phases[phases + 1].compute()->commands;
  ASSERT_EQ(commands.size(), 4U);
  // The compute op id matches the index of its phase.
  EXPECT_EQ(schedule.phases[phases + 1].compute()->op, OpId{phases + 1});
  // The last command handles block (1,1) on tile 1. It writes the block in place, reading the
  // block and slice 1, with 24 rows and the block's origin (24, 64) in its metadata.
  EXPECT_EQ(commands[3], (KernelCommand{.tile = 1,
                                        .output = gemm->output[3].tensor,
                                        .inputs = {gemm->output[3].tensor, (*slices)[1].tensor},
                                        .arguments = {24, 4, 0},
                                        .specialization = {.operation = "add_bias_f16_c16",
                                                           .shape = {24, 64},
                                                           .worker_count = 6,
                                                           .role = "blocked-bias",
                                                           .alignment = 8},
                                        .metadata = {{"label", "blocked bias add"},
                                                     {"row_start", "24"},
                                                     {"column_start", "64"}}}));
  // An empty string means the verifier found no failure anywhere in the schedule.
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

// 96 x 16 x 192 on 2 tiles: four row blocks of 24 rows per column, so each tile holds two blocks of
// a column whose slice lives on the other tile.
TEST(BlockedBias, SendsEachSliceOnceToEveryOtherTileOfItsColumn) {
  // 96 rows in 24-row blocks and 192 columns in 64-column blocks give 12 output blocks on 2 tiles.
  const Result<BlockedGemmPlan> gemm = plan_blocked_gemm(BlockedGemmConfig{.rows = 96,
                                                                          .inner_dimension = 16,
                                                                          .columns = 192,
                                                                          .block_dimension = 64,
                                                                          .inner_block_dimension = 16,
                                                                          .row_block_dimension = 24,
                                                                          .tile_count = 2,
                                                                          .data_base = BASE,
                                                                          .data_limit = LIMIT,
                                                                          .data_type = GemmDataType::f16()});
  ASSERT_TRUE(gemm.has_value()) << gemm.error();
  Schedule schedule = gemm->schedule;
  const std::size_t phases = schedule.phases.size();
  const auto slices = append_bias_f16_c16(schedule, gemm->output, BASE, LIMIT);
  ASSERT_TRUE(slices.has_value()) << slices.error();
  // The set is keyed on tensor and destination. If a slice reached the same tile twice, emplace
  // would fail and the check would print that transfer.
  std::set<std::pair<TensorId, std::uint16_t>> delivered;
  for (const Transfer& t : schedule.phases[phases].exchange()->transfers) {
    EXPECT_TRUE(delivered.emplace(t.tensor, t.destination_tile).second) << t;
  }
  // Three columns, each slice on one of the two tiles and sent to the other one.
  EXPECT_EQ(delivered.size(), 3U);
  // Every block still gets its add, reading the slice where it is on the block's tile.
  EXPECT_EQ(schedule.phases[phases + 1].compute()->commands.size(), gemm->output.size());
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(BlockedBias, RefusesToStageOverDataLiveInTheExchangeWindow) {
  // Both blocks are in column 0, and the row-0 block's tile 0 holds the slice. Tile 1 must
  // therefore stage 128 bytes from 0x50000, and the live range 0x50020..0x50060 inside that span
  // blocks it.
  const std::vector<BlockPlacement> outputs = {c16_block(10, 0, 0, 0), c16_block(11, 1, 1, 0)};
  Schedule schedule = holding(outputs, 2);
  schedule.allocations.push_back(Allocation{.tensor = TensorId{12},
                                            .tile = 1,
                                            .address = 0x50020,
                                            .size = 0x40,
                                            .live_from = 0,
                                            .live_until = RESIDENT,
                                            .kind = AllocationKind::home()});
  // A full copy, compared after the failure to show that no allocation or phase was added.
  const Schedule before = schedule;
  const auto slices = append_bias_f16_c16(schedule, outputs, BASE, LIMIT);
  ASSERT_FALSE(slices.has_value());
  EXPECT_EQ(slices.error(),
            CompileError::memory("tile 1 cannot stage 128 bytes at 0x50000: live data occupies 0x50020..0x50060"));
  // The slices were placed before the staging failed: the schedule is as it was all the same.
  EXPECT_EQ(schedule, before);
}

TEST(BlockedBias, BlocksOnTheSliceTileNeedNoTransfer) {
  // Column 0 only, with two blocks on tile 0 and one on tile 1.
  std::vector<BlockPlacement> outputs = {c16_block(10, 0, 0, 0), c16_block(11, 0, 1, 0), c16_block(12, 1, 2, 0)};
  outputs[1].address = BASE + 12 * 64 * 2;  // the second block of tile 0 above the first
  Schedule schedule = holding(outputs, 2);
  const auto slices = append_bias_f16_c16(schedule, outputs, BASE, LIMIT);
  ASSERT_TRUE(slices.has_value()) << slices.error();
  ASSERT_EQ(slices->size(), 1U);
  // Tensor ids 10..12 are taken by the blocks, so the slice gets 13.
  EXPECT_EQ(slices->front().tensor, TensorId{13});
  // Above both blocks' home regions on tile 0.
  EXPECT_EQ(slices->front().address, BASE + 2 * 12 * 64 * 2);
  // Only tile 1 receives the slice. Both blocks on tile 0 read it where it lies, yet all three
  // blocks still get an add.
  EXPECT_EQ(schedule.phases[0].exchange()->transfers, (std::vector<Transfer>{{0, 1, TensorId{13}, 128}}));
  EXPECT_EQ(schedule.phases[1].compute()->commands.size(), 3U);
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(BlockedBias, PacksReceivedSlicesUntilTheExchangeWindowIsFull) {
  // 256 received 128-byte slices fill the 32 KiB window of tile 1; a 257th does not fit.
  for (const std::uint16_t received : {16, 256, 257}) {
    std::vector<BlockPlacement> outputs;
    // For each column c, the row-0 block is on tile 0 with id 2c and the row-1 block is on tile 1
    // with id 2c + 1. Tile 1 therefore receives one slice per column.
    for (std::uint16_t c = 0; c < received; ++c) outputs.push_back(c16_block(2 * c, 0, 0, c));
    for (std::uint16_t c = 0; c < received; ++c) outputs.push_back(c16_block(2 * c + 1, 1, 1, c));
    Schedule schedule;
    schedule.tile_count = 2;
    const auto slices = append_bias_f16_c16(schedule, outputs, BASE, LIMIT);
    // 257 slices need 32896 bytes, past the 32768-byte window. The failure leaves no phase behind.
    if (received == 257) {
      ASSERT_FALSE(slices.has_value());
      EXPECT_EQ(slices.error(), CompileError::memory("C16 bias staging exhausts tile 1 exchange window"));
      EXPECT_TRUE(schedule.phases.empty());
      continue;
    }
    ASSERT_TRUE(slices.has_value()) << slices.error();
    EXPECT_EQ(slices->front().tensor, TensorId{1});  // an empty schedule numbers from 1
    std::vector<std::uint32_t> staged;
    // Staging addresses in allocation order, one per slice received by tile 1.
    for (const Allocation& a : schedule.allocations) {
      if (a.kind.is_staging()) staged.push_back(a.address);
    }
    ASSERT_EQ(staged.size(), received);
    // Slices pack back to back from the window base: the first at 0x50000 and the second 128 bytes
    // on.
    EXPECT_EQ(staged[1], 0x50080U);
    // With 256 slices the last one ends at 0x50000 + 0x8000 = 0x58000, the window's end.
    EXPECT_EQ(staged.back() + 128, 0x50000U + 128U * received);
  }
}

}  // namespace
}  // namespace ovu
