/*
 * Checks append_c16_to_a16_blocks_gelu_f16, which appends one compute phase of FP16 GeLU commands
 * over a list of 64-column block placements and returns where each result block lives. The first
 * test runs a table of bad blocks, windows and tiles against a fresh two-tile schedule and
 * requires the exact error and an untouched schedule. The second builds a schedule with one dead
 * allocation and checks the result addresses, the new allocations, and every field of each
 * appended command.
 */
#include "ovu/rowwise/blocked_gelu.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

using rowwise_test::empty_schedule;
using rowwise_test::home;

// Every block sits in block row 1 starting at row 16, and column_start is block_column * 64, so
// block_column 2 gives column 128; columns defaults to 64 and is overridden only to build a
// wrongly sized block.
BlockPlacement block(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t rows,
                     std::uint16_t block_column, std::uint16_t columns = 64) {
  return {.tensor = TensorId{tensor},
          .tile = tile,
          .address = address,
          .block_row = 1,
          .block_column = block_column,
          .row_start = 16,
          .rows = rows,
          .column_start = static_cast<std::uint16_t>(block_column * 64),
          .columns = columns};
}

TEST(BlockedGelu, rejects_unsuitable_blocks_and_windows_before_changing_the_schedule) {
  const CompileError unsuitable =
      CompileError::graph("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM");
  // In the last case the window 0xa0000..0xa0800 is 2048 bytes: tile 0 still has 0xa0400..0xa0800
  // free for its 1024-byte result (8 rows * 64 columns * 2 bytes), but tile 1's 2048-byte home
  // fills the whole window.
  const struct {
    const char* name;
    std::vector<BlockPlacement> blocks;
    std::uint32_t base;
    std::uint32_t limit;
    CompileError error;
  } cases[] = {
      {"no blocks", {}, 0xa0000, 0xe8000, unsuitable.with_note("there are no source blocks")},
      {"block 32 columns wide", {block(0, 0, 0xa0000, 8, 0), block(1, 1, 0xa0000, 8, 1, 32)}, 0xa0000, 0xe8000,
       unsuitable.with_note("source tensor 1 is 8 rows of 32 columns, not a non-empty block of 64 columns")},
      {"block without rows", {block(0, 0, 0xa0000, 0, 0)}, 0xa0000, 0xe8000,
       unsuitable.with_note("source tensor 0 is 0 rows of 64 columns, not a non-empty block of 64 columns")},
      {"misaligned window", {block(0, 0, 0xa0000, 8, 0)}, 0xa0004, 0xe8000,
       unsuitable.with_note("data base 0xa0004 is not a multiple of 8")},
      {"empty window", {block(0, 0, 0xa0000, 8, 0)}, 0xa0000, 0xa0000,
       unsuitable.with_note("data base 0xa0000 is not below data limit 0xa0000")},
      {"window past tile SRAM", {block(0, 0, 0xa0000, 8, 0)}, 0xa0000, 0xf0000,
       unsuitable.with_note("data limit 0xf0000 lies past the end of tile SRAM at 0xe8000")},
      {"tile beyond the schedule", {block(0, 2, 0xa0000, 8, 0)}, 0xa0000, 0xe8000,
       CompileError::graph("blocked C16-to-A16 GeLU block on tile 2 is outside the schedule's 2 tiles")},
      {"no room on the second tile", {block(0, 0, 0xa0000, 8, 0), block(1, 1, 0xa0000, 8, 1)}, 0xa0000, 0xa0800,
       CompileError::memory("no 1024-byte region in SRAM arena")},
  };
  // Each case starts from a fresh schedule with one compute phase and two resident homes, and the
  // whole schedule is compared with a copy so that a failing call must append no phase and no
  // allocation.
  for (const auto& c : cases) {
    Schedule schedule = empty_schedule(2, 1);
    schedule.allocations = {home(0, 0, 0xa0000, 1024), home(1, 1, 0xa0000, 2048)};
    const Schedule before = schedule;
    const auto result = append_c16_to_a16_blocks_gelu_f16(schedule, c.blocks, c.base, c.limit);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }
}

// Two blocks on tile 0 above storage that died before the appended phase: the first result
// reuses it, the second goes above the first; the sources, still live, are avoided.
TEST(BlockedGelu, results_reuse_dead_storage_and_stay_on_their_tiles) {
  // Two empty compute phases carry ops 0 and 1, so the appended phase is phase 2 with op 2; tensor
  // 7 lives only until phase 2, so its 4096 bytes at 0xa0c00 are free for the results.
  Schedule schedule = empty_schedule(2, 2);
  schedule.allocations = {home(0, 0, 0xa0000, 1024), home(1, 0, 0xa0400, 2048), home(7, 0, 0xa0c00, 4096, 0, 2),
                          home(2, 1, 0xa0000, 1024)};
  const std::vector<BlockPlacement> source = {block(0, 0, 0xa0000, 8, 0), block(1, 0, 0xa0400, 16, 1),
                                              block(2, 1, 0xa0000, 8, 2)};
  const auto result = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Tile 0: block 0 needs 8 * 128 = 1024 bytes and takes 0xa0c00, and block 1 needs 16 * 128 =
  // 2048 bytes and goes just above it at 0xa1000; tile 1's result goes just above tensor 2's 1024
  // bytes, at 0xa0400.
  const std::vector<std::uint32_t> addresses = {0xa0c00, 0xa1000, 0xa0400};
  ASSERT_EQ(result->size(), source.size());
  const Phase::Compute* compute = schedule.phases.back().compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{2});
  ASSERT_EQ(compute->commands.size(), source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    BlockPlacement expected = source[i];
    // Result tensors are numbered on from the highest existing id, 7, so they are 8, 9 and 10 in
    // source order.
    expected.tensor = TensorId{8 + i};
    expected.address = addresses[i];
    EXPECT_EQ((*result)[i], expected);
    // The new allocations follow the four existing ones, are sized at rows * 64 columns * 2 bytes,
    // and live from the appended phase 2 onward.
    EXPECT_EQ(schedule.allocations[4 + i], home(8 + i, source[i].tile, addresses[i], source[i].rows * 128U, 2));
    const KernelCommand& command = compute->commands[i];
    EXPECT_EQ(command.tile, source[i].tile);
    EXPECT_EQ(command.output, expected.tensor);
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{source[i].tensor, source[i].tensor}));
    EXPECT_EQ(command.specialization,
              (SpecializationKey{.operation = "gelu_f16_c16_to_a16", .shape = {source[i].rows, 64}, .worker_count = 6,
                                 .role = "blocked-gelu", .alignment = 8}));
    EXPECT_EQ(command.metadata, (std::map<std::string, std::string>{
                                    {"column_start", std::to_string(source[i].column_start)},
                                    {"label", "blocked GeLU"},
                                    {"row_start", "16"}}));
  }
  // The second block's command starts its arguments with its own 16 rows.
  EXPECT_EQ(compute->commands[1].arguments, (std::vector<std::uint32_t>{16, 2, 4}));
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

}  // namespace
}  // namespace ovu
