// The blocked GEMM planner: validation, row balancing, resident placement and the wave schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ovu/gemm/blocked.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

// Every config here uses 64-column and 32-deep blocks and the data window 0xa0000..0xe8000.
// Callers change the remaining fields per case.
BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                              std::uint16_t row_block, std::uint16_t tiles,
                              GemmDataType type = GemmDataType::f32()) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 32,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = type};
}

// Records a non-fatal failure when planning fails and returns an empty plan. The rest of the test
// still runs and fails on its own checks.
BlockedGemmPlan plan_or_fail(const BlockedGemmConfig& config) {
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return plan ? std::move(*plan) : BlockedGemmPlan{};
}

// The first command of the compute phase at the given index. at() throws std::out_of_range when
// the phase or the command is missing.
const KernelCommand& first_command(const Schedule& schedule, std::size_t phase) {
  return schedule.phases.at(phase).compute()->commands.at(0);
}

// Column-0 blocks give one entry per row block, in output order, which is the balanced row count
// of each shard.
std::vector<std::uint16_t> row_counts(const std::vector<BlockPlacement>& blocks) {
  std::vector<std::uint16_t> rows;
  for (const BlockPlacement& b : blocks) {
    if (b.block_column == 0) rows.push_back(b.rows);
  }
  return rows;
}

// Each case starts from a valid 128 x 128 x 128 config on 16 tiles and breaks one field, so the
// expected error is the first check that fails for it. The headline names the divisor of the data
// type: 8 for FP32 and 16 for FP16.
TEST(BlockedGemm, RejectsBadConfigurationsWithTheFirstFailingCheck) {
  struct Case {
    const char* what;
    BlockedGemmConfig config;
    CompileError error;
  };
  const auto with = [](auto change) {
    BlockedGemmConfig config = gemm_config(128, 128, 128, 64, 16);
    change(config);
    return config;
  };
  const std::string unsupported8 = "blocked GEMM requires a supported column block and inner blocks divisible by 8";
  const std::string unsupported16 = "blocked GEMM requires a supported column block and inner blocks divisible by 16";
  const std::string misfit = "GEMM operands do not fit their required OVU21 memory elements";
  // Worked sizes for the last cases: an FP32 A block is 64 x 32 x 4 = 0x2000 bytes and a B block
  // 32 x 64 x 4 = 0x2000, so one of each spans 0x4000 from the base. From 0x7e000 that reaches
  // 0x82000, inside the accumulators, and from 0xa0000 it needs a limit of at least 0xa4000. An
  // inner block of 128 makes the B block 128 x 64 x 4 = 32768 bytes.
  const std::vector<Case> cases = {
      {"no tiles", with([](auto& c) { c.tile_count = 0; }), CompileError::graph("blocked GEMM requires at least one tile")},
      {"zero row block", with([](auto& c) { c.row_block_dimension = 0; }),
       CompileError::graph("blocked GEMM requires a non-zero row block")},
      {"FP32 128-column block", with([](auto& c) { c.block_dimension = 128; c.columns = 128; }),
       CompileError::graph(unsupported8).with_note("column block 128 is not supported: FP32 takes 64")},
      {"FP16 100-column block", with([](auto& c) { c.data_type = GemmDataType::f16(); c.block_dimension = 100; }),
       CompileError::graph(unsupported16).with_note("column block 100 is not supported: FP16 takes 64 or 128")},
      {"FP16 inner block of 8", with([](auto& c) { c.data_type = GemmDataType::f16(); c.inner_block_dimension = 8; }),
       CompileError::graph(unsupported16).with_note("inner block 8 is not a non-zero multiple of 16")},
      {"zero inner block", with([](auto& c) { c.inner_block_dimension = 0; }),
       CompileError::graph(unsupported8).with_note("inner block 0 is not a non-zero multiple of 8")},
      {"zero rows", with([](auto& c) { c.rows = 0; }),
       CompileError::graph(unsupported8).with_note("rows 0, inner dimension 128 and columns 128 must all be non-zero")},
      {"columns not a multiple of the block", with([](auto& c) { c.columns = 96; }),
       CompileError::graph(unsupported8).with_note("columns 96 are not a multiple of the column block 64")},
      {"inner dimension not a multiple of the inner block", with([](auto& c) { c.inner_dimension = 48; }),
       CompileError::graph(unsupported8).with_note("inner dimension 48 is not a multiple of the inner block 32")},
      {"empty data window", with([](auto& c) { c.data_limit = c.data_base; }),
       CompileError::graph(unsupported8).with_note("data base 0xa0000 is not below data limit 0xa0000")},
      {"inverted data window", with([](auto& c) { c.data_base = 0xe0000, c.data_limit = 0xa0000; }),
       CompileError::graph(unsupported8).with_note("data base 0xe0000 is not below data limit 0xa0000")},
      {"11 rows", with([](auto& c) { c.rows = 11; c.row_block_dimension = 11; }),
       CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard")},
      {"FP32 32 KiB B blocks", with([](auto& c) { c.inner_block_dimension = 128; }),
       CompileError::graph("32768-byte GEMM blocks exceed one exchange transfer")},
      {"unaligned data base", with([](auto& c) { c.data_base = 0x12345; }),
       CompileError::memory(misfit).with_note("data base 0x12345 is not a multiple of 32")},
      {"window past tile SRAM", with([](auto& c) { c.data_limit = 0x200000; }),
       CompileError::memory(misfit).with_note("data limit 0x200000 lies past the end of tile SRAM at 0xe8000")},
      {"window over the exchange window", with([](auto& c) { c.data_base = 0x50000; }),
       CompileError::memory(misfit).with_note(
           "data window 0x50000..0xe8000 overlaps the exchange window 0x50000..0x58000 where blocks are staged")},
      {"window runs into the accumulators", with([](auto& c) { c.data_base = 0x7e000; }),
       CompileError::memory(misfit).with_note("data window 0x7e000..0x82000 overlaps the accumulators at 0x80000..0x84000")},
      {"window too small for one A and one B block", with([](auto& c) { c.data_limit = 0xa1000; }),
       CompileError::memory(misfit).with_note(
           "data limit 0xa1000 lies below 0xa4000, where one A block and one B block from the data base end")},
  };
  for (const Case& c : cases) {
    // Only the error is compared, so each case must fail before any schedule is built.
    const Result<BlockedGemmPlan> plan = plan_blocked_gemm(c.config);
    ASSERT_FALSE(plan.has_value()) << c.what;
    EXPECT_EQ(plan.error(), c.error) << c.what;
  }
  // The same 8 KiB stored FP8 blocks pass the transfer check.
  BlockedGemmConfig f8 = with([](auto& c) { c.inner_block_dimension = 128; });
  // Stored at one byte per weight, the 128 x 64 B block takes 8192 bytes instead of 32768.
  f8.data_type = GemmDataType::f16_f8_weights(0);
  EXPECT_TRUE(plan_blocked_gemm(f8).has_value());
}

// A 256-row block of 48 FP16 columns is 24576 bytes: more than one exchange transfer carries.
TEST(BlockedGemm, RefusesARowBlockWhoseABlocksExceedOneTransfer) {
  // A row block of 1024 exceeds the 256 rows, so a single shard holds all of them. Its A blocks
  // are 256 x 48 x 2 = 24576 bytes, against a transfer limit of 16592 bytes.
  BlockedGemmConfig config = gemm_config(256, 96, 64, 1024, 13, GemmDataType::f16());
  config.inner_block_dimension = 48;
  const Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), CompileError::graph("24576-byte GEMM A blocks (256 rows of 48 columns) exceed one exchange "
                                              "transfer of 16592 bytes: use a smaller row block or inner block"));
  // 128 rows of 64 FP16 columns (16384 bytes) still travel in one transfer.
  config.row_block_dimension = 128;
  // With 128-row shards and 32-deep inner blocks, an A block is 128 x 32 x 2 = 8192 bytes.
  config.inner_block_dimension = 32;
  EXPECT_EQ(testing::verification_failures(plan_or_fail(config).schedule), "");
}

// The shard count is the rows divided by the row block, rounded up, and the first shards take the
// remainder. For example, 100 rows in blocks of 16 need 7 shards of 14 with 2 rows left over,
// giving 15, 15 and then five shards of 14.
TEST(BlockedGemm, BalancesRowsLargerBlocksFirst) {
  struct Case {
    std::uint16_t rows;
    std::uint16_t row_block;
    std::vector<std::uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {12, 12, {12}},
      {100, 30, {25, 25, 25, 25}},
      {100, 16, {15, 15, 14, 14, 14, 14, 14}},
  };
  for (const Case& c : cases) {
    // 64 columns make a single column block, so plan.output lists one block per shard and the loop
    // below sees each row once.
    const BlockedGemmPlan plan = plan_or_fail(gemm_config(c.rows, 64, 64, c.row_block, 16));
    EXPECT_EQ(row_counts(plan.output), c.expected) << c.rows << " rows in blocks of " << c.row_block;
    // The shards must cover the rows without gaps: each starts where the previous one ended, and
    // the last ends at the row count.
    std::uint16_t next = 0;
    for (const BlockPlacement& b : plan.output) {
      EXPECT_EQ(b.row_start, next);
      next = static_cast<std::uint16_t>(next + b.rows);
    }
    EXPECT_EQ(next, c.rows);
  }
}

// The kernel variant follows the shard size. Equal 25-row shards all use the small-rows kernels.
// In the 15/14 split, the 15-row shards use the large-rows kernels and the 14-row shards the
// small-rows ones.
TEST(BlockedGemm, RowClassFollowsTheBalancedRowCount) {
  // Gathers the gemm_ kernel names of every compute phase, grouped by the row count in the first
  // shape entry.
  const auto operations = [](const BlockedGemmPlan& plan) {
    std::map<std::uint16_t, std::set<std::string>> by_rows;
    for (const Phase& phase : plan.schedule.phases) {
      if (const auto* compute = phase.compute()) {
        for (const KernelCommand& c : compute->commands) {
          if (c.specialization.operation.starts_with("gemm_")) {
            by_rows[static_cast<std::uint16_t>(c.specialization.shape[0])].insert(c.specialization.operation);
          }
        }
      }
    }
    return by_rows;
  };
  using Ops = std::map<std::uint16_t, std::set<std::string>>;
  EXPECT_EQ(operations(plan_or_fail(gemm_config(100, 64, 64, 30, 16))),
            (Ops{{25, {"gemm_f32_init_small_rows", "gemm_f32_accumulate_small_rows"}}}));
  EXPECT_EQ(operations(plan_or_fail(gemm_config(100, 64, 64, 16, 16))),
            (Ops{{14, {"gemm_f32_init_small_rows", "gemm_f32_accumulate_small_rows"}},
                 {15, {"gemm_f32_init_large_rows", "gemm_f32_accumulate_large_rows"}}}));
}

// With 64-row shards, 32-deep inner blocks and 64-column blocks, the 128 x 128 x 128 product has 2
// x 4 = 8 A blocks, 4 x 2 = 8 B blocks and 2 x 2 = 4 output blocks. With far more tiles than
// blocks, each block gets its own tile in placement order, so A tensor i sits on tile i and B
// tensor i on tile 8 + i.
TEST(BlockedGemm, PlacesBlocksRoundRobinWithOutputsOneTileAfterTheirComputingTile) {
  const BlockedGemmPlan plan = plan_or_fail(gemm_config(128, 128, 128, 64, 1472));
  ASSERT_EQ(plan.left.size(), 8U);
  ASSERT_EQ(plan.right.size(), 8U);
  ASSERT_EQ(plan.output.size(), 4U);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(plan.left[i].tile, i);
    EXPECT_EQ(plan.left[i].tensor, TensorId{i});
    EXPECT_EQ(plan.right[i].tile, 8 + i);
    EXPECT_EQ(plan.right[i].tensor, TensorId{8 + i});
  }
  // A blocks run row-major over (row block, inner block). Index 5 is row block 1, inner block 1,
  // covering rows 64..128 and inner columns 32..64.
  EXPECT_EQ(plan.left[5], (BlockPlacement{.tensor = TensorId{5}, .tile = 5, .address = 0xa0000, .block_row = 1,
                                          .block_column = 1, .row_start = 64, .rows = 64, .column_start = 32,
                                          .columns = 32}));
  // B blocks run row-major over (inner block, column block), so index 3 is inner block 1, column
  // block 1.
  EXPECT_EQ(plan.right[3], (BlockPlacement{.tensor = TensorId{11}, .tile = 11, .address = 0xa0000, .block_row = 1,
                                           .block_column = 1, .row_start = 32, .rows = 32, .column_start = 64,
                                           .columns = 64}));
  // Output block i on tile i + 1, after that tile's A block.
  EXPECT_EQ(plan.output[2], (BlockPlacement{.tensor = TensorId{18}, .tile = 3, .address = 0xa2000, .block_row = 1,
                                            .block_column = 0, .row_start = 64, .rows = 64, .column_start = 0,
                                            .columns = 64}));
  // Output block 2 above is tensor 16 + 2 on tile 3, at 0xa0000 + 0x2000 because tile 3's 64 x 32
  // x 4-byte A block comes first. The schedule keeps the configured tile count even though only
  // tiles 0..15 hold data.
  EXPECT_EQ(plan.schedule.tile_count, 1472);
  EXPECT_TRUE(plan.schedule.layouts.empty());
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
  // The resident allocations come first, in placement order.
  EXPECT_EQ(plan.schedule.allocations[18], (Allocation{.tensor = TensorId{18}, .tile = 3, .address = 0xa2000,
                                                       .size = 16384, .live_from = 0, .live_until = RESIDENT,
                                                       .kind = AllocationKind::home()}));
}

TEST(BlockedGemm, ResidentDataMayEndExactlyAtTheLimitButNotBeyond) {
  // Two tiles, each holding two A, four B and one C block.
  BlockedGemmConfig config = gemm_config(12, 128, 128, 12, 2);
  const BlockedGemmPlan plan = plan_or_fail(config);
  // The highest end among tile 0's resident allocations, which is where its resident data stops.
  std::uint32_t end = 0;
  for (const Allocation& a : plan.schedule.allocations) {
    if (a.tile == 0 && a.live_until == RESIDENT && a.live_from == 0) end = std::max(end, a.address + a.size);
  }
  // A limit equal to that end is accepted, while a limit one 32-byte step lower is rejected with
  // both addresses in the message.
  config.data_limit = end;
  EXPECT_TRUE(plan_blocked_gemm(config).has_value());
  config.data_limit = end - 32;
  const Result<BlockedGemmPlan> exhausted = plan_blocked_gemm(config);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(),
            CompileError::memory(fmt::format("GEMM resident data exhausts tile 0: 0x{:x} exceeds 0x{:x}", end, end - 32)));
}

TEST(BlockedGemm, RejectsResidentBlocksThatRunIntoTheInterleavedScratch) {
  // One tile holds every block: one A and one B block fit below the accumulators, all of them do not.
  BlockedGemmConfig below = gemm_config(64, 128, 128, 64, 1);
  // From 0x70000, one A and one B block end at 0x74000, below the accumulators, so the window
  // check passes. The tile's four 8 KiB A blocks, eight 8 KiB B blocks and two 16 KiB C blocks
  // total 0x20000 and end at 0x90000.
  below.data_base = 0x70000;
  const Result<BlockedGemmPlan> plan = plan_blocked_gemm(below);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            CompileError::memory("GEMM operands do not fit their required OVU21 memory elements")
                .with_note("the blocks of tile 0 run from 0x70000 to 0x90000, into the accumulators at 0x80000..0x84000"));
  // A window just above the accumulators but over the FP8 expansion scratch.
  BlockedGemmConfig above = gemm_config(64, 128, 128, 64, 1, GemmDataType::f16_f8_weights(0));
  above.data_base = 0x82000;  // accumulator 0x80000..0x82000, expansion scratch 0x82000..0x83000
  ASSERT_FALSE(plan_blocked_gemm(above).has_value());
  // 0x88000 starts above both the accumulator and the expansion scratch, and the plan succeeds.
  above.data_base = 0x88000;
  EXPECT_TRUE(plan_blocked_gemm(above).has_value());
}

TEST(BlockedGemm, CommandsCarryTheirKernelKeysArgumentsAndMetadata) {
  const BlockedGemmPlan plan = plan_or_fail(gemm_config(128, 128, 128, 64, 1472));
  const Schedule& s = plan.schedule;
  // Four inner blocks in one wave give 4 x 2 exchange and compute phases, plus an evacuation
  // exchange and a copy phase: 10 in all.
  ASSERT_EQ(s.phases.size(), 10U);
  // Inner block 1 (phase 3) on tile 2: output block 2 = (1, 0), A block 5, B block 10.
  const KernelCommand& gemm = s.phases[3].compute()->commands.at(2);
  // Tensor 22 is the accumulator of output block 2, since the scratch ids 20..23 follow the output
  // blocks 16..19. A block 5 is (row 1, inner 1), and B tensor 10 is B index 2, which is (inner 1,
  // column 0). The shape lists rows, inner block and column block.
  EXPECT_EQ(gemm, (KernelCommand{
                      .tile = 2,
                      .output = TensorId{20 + 2},
                      .inputs = {TensorId{5}, TensorId{10}},
                      .arguments = {},
                      .specialization = {.operation = "gemm_f32_accumulate_small_rows",
                                         .shape = {64, 32, 64},
                                         .worker_count = 6,
                                         .role = "inner-block-1",
                                         .alignment = 32},
                      .metadata = {{"label", "GEMM block (1, 0) inner block 1"},
                                   {"wave", "0"},
                                   {"output_block_row", "1"},
                                   {"output_block_column", "0"},
                                   {"inner_block", "1"},
                                   {"row_start", "64"},
                                   {"rows", "64"},
                                   {"output_bytes", "16384"},
                                   {"block_dimension", "64"},
                                   {"inner_block_dimension", "32"}}}));
  // Phase 9 is the final copy. Tile 1 is the home of output block 0, and the command reads and
  // writes chunk tensor 28 in place, moving the 16384-byte block as 2048 eight-byte words.
  const KernelCommand& copy = first_command(s, 9);
  EXPECT_EQ(copy, (KernelCommand{.tile = 1,
                                 .output = TensorId{28},
                                 .inputs = {TensorId{28}, TensorId{28}},
                                 .arguments = {2048, 341, 2},
                                 .specialization = {.operation = "copy_u64",
                                                    .shape = {2048},
                                                    .worker_count = 6,
                                                    .role = "output-wave-0-rows-0..64",
                                                    .alignment = 8},
                                 .metadata = {{"label", "store GEMM block (0, 0) rows 0..64"},
                                              {"wave", "0"},
                                              {"output_block_row", "0"},
                                              {"output_block_column", "0"},
                                              {"row_start", "0"},
                                              {"rows", "64"},
                                              {"bytes", "16384"}}}));
}

TEST(BlockedGemm, StagesRemoteOperandsAndEvacuatesThroughTheLandingArea) {
  const BlockedGemmPlan plan = plan_or_fail(gemm_config(128, 128, 128, 64, 1472));
  const Schedule& s = plan.schedule;
  const auto* exchange = s.phases[0].exchange();
  ASSERT_NE(exchange, nullptr);
  // Block 0 on tile 0 holds its A block; the other three fetch A and B.
  EXPECT_EQ(exchange->transfers.size(), 7U);
  // The first transfer carries B block 0 (tensor 8) from tile 8 to tile 0: 32 x 64 x 4 = 8192
  // bytes.
  EXPECT_EQ(exchange->transfers.front(), (Transfer{8, 0, TensorId{8}, 8192}));
  // Output block 2 on tile 2 needs B tensor 8 for inner block 0. Its staging slot sits after room
  // for the largest A block and is held until compute phase 1.
  const auto staged = std::ranges::find_if(s.allocations, [](const Allocation& a) {
    return a.kind == AllocationKind::exchange_staging(0) && a.tile == 2 && a.tensor == TensorId{8};
  });
  ASSERT_NE(staged, s.allocations.end());
  EXPECT_EQ(staged->address, 0x50000U + 64 * 32 * 4);  // after the largest A block
  EXPECT_EQ(staged->live_until, 1U);

  // Output block 3 (computed on tile 3, home tile 4): accumulator part, landing area, final place.
  const TensorId chunk{28 + 2 * 3};
  std::vector<Allocation> chunk_allocations;
  std::ranges::copy_if(s.allocations, std::back_inserter(chunk_allocations),
                       [&](const Allocation& a) { return a.tensor == chunk; });
  // The first and the last name bytes of other tensors: the accumulator (the scratch tensors
  // follow the four output blocks) and the output block.
  const TensorId accumulator{plan.output[3].tensor.value + 4};
  // The block moves in three steps. It starts in the accumulator on computing tile 3 (phase 8),
  // passes through the landing area at the exchange base on home tile 4 (phases 8..9), and lands
  // at its home address from phase 9 on. The first and last entries name the tensors whose bytes
  // they share.
  EXPECT_EQ(chunk_allocations,
            (std::vector<Allocation>{
                {chunk, 3, 0x80000, 16384, 8, 8, AllocationKind::home(), accumulator},
                {chunk, 4, 0x50000, 16384, 8, 9, AllocationKind::exchange_staging(8)},
                {chunk, 4, plan.output[3].address, 16384, 9, RESIDENT, AllocationKind::home(), plan.output[3].tensor}}));
  // The evacuation exchange moves the whole 16384-byte block from tile 3 to tile 4 in one
  // transfer.
  EXPECT_EQ(s.phases[8].exchange()->transfers.back(), (Transfer{3, 4, chunk, 16384}));
}

// An output block leaves in chunks no larger than one transfer. 129 x 64 x 2 = 16512 bytes fits in
// one, while 128 x 64 x 4 = 32768 bytes splits into two 16384-byte halves.
TEST(BlockedGemm, EvacuatesLargeBlocksInChunksOfOneTransfer) {
  struct Case {
    const char* what;
    BlockedGemmConfig config;
    std::vector<std::uint32_t> chunk_bytes;
  };
  BlockedGemmConfig f16 = gemm_config(129, 64, 64, 129, 4, GemmDataType::f16());
  const std::vector<Case> cases = {
      {"129-row FP16 block", f16, {16512}},
      {"128-row FP32 block", gemm_config(128, 64, 64, 128, 4), {16384, 16384}},
  };
  for (const Case& c : cases) {
    const BlockedGemmPlan plan = plan_or_fail(c.config);
    const Schedule& s = plan.schedule;
    // The evacuation exchange is the phase just before the final copy.
    const auto* evacuation = s.phases[s.phases.size() - 2].exchange();
    ASSERT_NE(evacuation, nullptr) << c.what;
    std::vector<std::uint32_t> bytes;
    std::vector<TensorId> tensors;
    for (const Transfer& t : evacuation->transfers) {
      bytes.push_back(t.bytes);
      tensors.push_back(t.tensor);
    }
    EXPECT_EQ(bytes, c.chunk_bytes) << c.what;
    // Output block 0 owns evacuation chunks 0 and 1 after 2 A, 2 B and 1 C block, 1 accumulator and
    // 1 expanded block.
    const std::uint64_t evacuation_base = 7;
    EXPECT_EQ(tensors.front(), TensorId{evacuation_base}) << c.what;
    // Only the FP32 case has a second chunk, numbered right after the first.
    if (tensors.size() == 2) {
      EXPECT_EQ(tensors.back(), TensorId{evacuation_base + 1}) << c.what;
    }
    EXPECT_EQ(testing::verification_failures(s), "") << c.what;
  }
}

TEST(BlockedGemm, LaterWavesReuseTheAccumulatorsAfterEarlierWavesEnd) {
  // 8 output blocks on 4 tiles: two waves of 2 * 2 + 2 phases each.
  const BlockedGemmPlan plan = plan_or_fail(gemm_config(128, 64, 128, 32, 4));
  const Schedule& s = plan.schedule;
  ASSERT_EQ(plan.output.size(), 8U);
  ASSERT_EQ(s.phases.size(), 12U);
  const std::uint64_t scratch_base = 8 + 4 + 8;  // 4 x 2 A blocks, 2 x 2 B blocks, 8 C blocks
  // Each accumulator sits at 0x80000 on tile i mod 4. Wave 0 spans phases 0..5 and wave 1 phases
  // 6..11, so the regions share an address but never a phase.
  for (std::uint64_t i = 0; i < 8; ++i) {
    const auto found = std::ranges::find_if(
        s.allocations, [&](const Allocation& a) { return a.tensor == TensorId{scratch_base + i}; });
    ASSERT_NE(found, s.allocations.end());
    EXPECT_EQ(found->tile, i % 4);
    EXPECT_EQ(found->address, 0x80000U);
    EXPECT_EQ(found->live_from, i < 4 ? 0U : 6U);
    EXPECT_EQ(found->live_until, i < 4 ? 5U : 11U);
  }
  // Phase 7 is the first compute phase of the second wave.
  EXPECT_EQ(first_command(s, 7).metadata.at("wave"), "1");
  EXPECT_EQ(testing::verification_failures(s), "");
}

TEST(BlockedGemm, ExpandsFp8WeightsIntoInterleavedScratchBeforeEachProduct) {
  // 64 rows in 32-row shards and two column blocks give 4 output blocks on 4 tiles, which is one
  // wave. The 128-deep inner dimension in 64-deep blocks gives 2 inner blocks.
  BlockedGemmConfig config = gemm_config(64, 128, 128, 32, 4, GemmDataType::f16_f8_weights(-2));
  config.inner_block_dimension = 64;
  const BlockedGemmPlan plan = plan_or_fail(config);
  const Schedule& s = plan.schedule;
  // 2 inner blocks of 3 phases, evacuation and copy; 4 output blocks on 4 tiles: one wave.
  ASSERT_EQ(s.phases.size(), 8U);
  // Phase 1 runs the expansion before the first product. It reads B block 0 for both inputs and
  // turns 64 x 64 = 4096 weights into 8192 bytes of FP16.
  const KernelCommand& expand = first_command(s, 1);
  const TensorId expanded = expand.output;
  EXPECT_EQ(expand, (KernelCommand{.tile = 0,
                                   .output = expanded,
                                   .inputs = {plan.right[0].tensor, plan.right[0].tensor},
                                   .arguments = {64 * 64, 254},
                                   .specialization = {.operation = "expand_f8_f143_to_f16",
                                                      .shape = {64, 64},
                                                      .worker_count = 6,
                                                      .role = "inner-block-0",
                                                      .alignment = 4},
                                   .metadata = {{"label", "expand FP8 weights to FP16"},
                                                {"wave", "0"},
                                                {"inner_block", "0"},
                                                {"bytes", "8192"}}}));
  // The GEMM that follows takes the expanded block as its B operand in place of the stored FP8
  // block.
  EXPECT_EQ(first_command(s, 2).inputs.at(1), expanded);
  EXPECT_EQ(first_command(s, 2).specialization.operation, "gemm_f16_init_small_rows");
  const auto scratch = std::ranges::find_if(s.allocations, [&](const Allocation& a) { return a.tensor == expanded; });
  ASSERT_NE(scratch, s.allocations.end());
  // After the 32-row FP16 accumulator (4 KiB); one region per wave, rewritten for each inner block
  // and live from the first expansion through the last GEMM phase.
  EXPECT_EQ(*scratch, (Allocation{expanded, 0, 0x81000, 8192, 1, 6, AllocationKind::home()}));
  // A single allocation on tile 0 serves both inner blocks rather than one per expansion.
  EXPECT_EQ(std::ranges::count(s.allocations, expanded, &Allocation::tensor), 1);
  // The A block staged in the exchange stays until the GEMM phase, two phases on.
  const auto staged_left = std::ranges::find_if(s.allocations, [&](const Allocation& a) {
    return a.kind.is_staging() && a.tensor.value < plan.left.size();
  });
  ASSERT_NE(staged_left, s.allocations.end());
  EXPECT_EQ(staged_left->live_until, staged_left->live_from + 2);
  EXPECT_EQ(testing::verification_failures(s), "");
}

// 128 rows of 64 FP32 columns on one tile: the accumulator's rows leave it in two chunks.
TEST(BlockedGemm, SingleTileReadsEveryOperandInPlace) {
  // One shard of 128 rows, one column block and two inner blocks give 2 x 2 + 2 = 6 phases, with
  // every operand already on tile 0.
  const BlockedGemmPlan plan = plan_or_fail(gemm_config(128, 64, 64, 128, 1));
  const Schedule& s = plan.schedule;
  ASSERT_EQ(s.phases.size(), 6U);
  EXPECT_TRUE(s.phases[0].exchange()->transfers.empty());
  EXPECT_TRUE(s.phases[2].exchange()->transfers.empty());
  // The finished rows are copied straight out of the accumulator: a tile cannot send to itself.
  EXPECT_TRUE(s.phases[4].exchange()->transfers.empty());
  // Ids 0..4 go to 2 A blocks, 2 B blocks and 1 C block, so the accumulator is 5.
  const TensorId accumulator{2 + 2 + 1};
  const std::vector<TensorId> chunks = {TensorId{7}, TensorId{8}};
  // The copies read the rows through aliases numbered after the chunks, bound inside the accumulator.
  const std::vector<TensorId> aliases = {TensorId{9}, TensorId{10}};
  for (std::size_t c = 0; c < 2; ++c) {
    const KernelCommand& copy = s.phases[5].compute()->commands.at(c);
    EXPECT_EQ(copy.output, chunks[c]);
    EXPECT_EQ(copy.inputs, (std::vector<TensorId>{aliases[c], aliases[c]}));
    std::vector<Allocation> allocations;
    std::ranges::copy_if(s.allocations, std::back_inserter(allocations), [&](const Allocation& a) {
      return a.tensor == chunks[c] || a.tensor == aliases[c];
    });
    // Each chunk covers 64 rows of 64 FP32 values, 16384 bytes, at the same offset in the
    // accumulator and in the output block.
    const std::uint32_t offset = 16384 * static_cast<std::uint32_t>(c);
    EXPECT_EQ(allocations,
              (std::vector<Allocation>{{aliases[c], 0, 0x80000 + offset, 16384, 5, 5, AllocationKind::home(), accumulator},
                                       {chunks[c], 0, plan.output[0].address + offset, 16384, 5, RESIDENT,
                                        AllocationKind::home(), plan.output[0].tensor}}));
  }
  // The accumulator lives through the copy phase that reads it.
  const auto held = std::ranges::find(s.allocations, accumulator, &Allocation::tensor);
  ASSERT_NE(held, s.allocations.end());
  // The accumulator is held past copy phase 5, which reads it through the aliases.
  EXPECT_EQ(held->live_until, 6U);
  EXPECT_EQ(testing::verification_failures(s), "");
}

TEST(BlockedGemm, PlansVerifyAcrossDataTypesAndWaves) {
  // 200 rows in 40-row shards and 256 columns in 128-column FP16 blocks give 5 x 2 output blocks
  // on 7 tiles.
  BlockedGemmConfig f16 = gemm_config(200, 128, 256, 40, 7, GemmDataType::f16());
  f16.block_dimension = 128;
  const std::vector<BlockedGemmConfig> configs = {
      gemm_config(100, 96, 192, 16, 5),
      f16,
      gemm_config(96, 64, 128, 24, 3, GemmDataType::f16_f8_weights(5)),
  };
  for (const BlockedGemmConfig& config : configs) {
    const BlockedGemmPlan plan = plan_or_fail(config);
    EXPECT_EQ(testing::verification_failures(plan.schedule), "") << config;
    // Planning the same config twice must give an equal plan, so the planner is repeatable for
    // these inputs.
    EXPECT_EQ(plan_or_fail(config), plan) << config;
  }
}

}  // namespace
}  // namespace ovu
