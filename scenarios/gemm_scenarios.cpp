// Self-check scenarios for the blocked GEMM: row-block tuning, the planner and its wave
// schedule, FP16 and FP8-weight storage, and the column-blocked bias add.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/gemm/bias.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/gemm/config.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/rowwise/lifetimes.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

// Tile count given to the row-block tuner and to most of the plans below.
constexpr std::uint16_t CARD_TILES = 1472;
// Data window shared by every square plan. Output placements must fall in [WINDOW_BASE,
// WINDOW_LIMIT).
constexpr std::uint32_t WINDOW_BASE = 0xa0000;
constexpr std::uint32_t WINDOW_LIMIT = 0xe8000;
// Square sizes swept by the tuning and balancing tests, from a single 64-wide block up to 4096.
const std::vector<std::uint16_t> SQUARES = {64, 128, 256, 1024, 1920, 2048, 2304, 4096};

// Builds a d × d × d GEMM config with 64-wide blocks and the caller's inner and row block sizes,
// placed in the shared data window.
BlockedGemmConfig square(std::uint16_t d, std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles,
                         GemmDataType type) {
  return BlockedGemmConfig{.rows = d,
                           .inner_dimension = d,
                           .columns = d,
                           .block_dimension = 64,
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = WINDOW_BASE,
                           .data_limit = WINDOW_LIMIT,
                           .data_type = type};
}

// Reports a planning failure through EXPECT, together with the config and the error. It then
// returns an empty plan, so later checks fail instead of dereferencing an empty Result.
BlockedGemmPlan plan_or_fail(const BlockedGemmConfig& config) {
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value()) << config << ": " << plan.error();
  return plan ? std::move(*plan) : BlockedGemmPlan{};
}

// Collects pointers to the commands of every compute phase, in phase order; exchange phases
// contribute nothing. The pointers are only valid while the schedule is alive.
std::vector<const KernelCommand*> all_commands(const Schedule& schedule) {
  std::vector<const KernelCommand*> commands;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const KernelCommand& c : compute->commands) commands.push_back(&c);
    }
  }
  return commands;
}

// The most commands any one tile runs in any one compute phase.
std::size_t most_commands_per_tile_and_phase(const Schedule& schedule) {
  std::size_t most = 0;
  std::vector<std::size_t> per_tile(schedule.tile_count);
  for (const Phase& phase : schedule.phases) {
    const auto* compute = phase.compute();
    if (compute == nullptr) continue;
    // The counts are reset for each phase, so commands from different phases never add together.
    // at() throws if a command names a tile at or beyond tile_count.
    std::ranges::fill(per_tile, 0);
    // For example, three commands on tile 5 within one phase raise most to 3.
    for (const KernelCommand& c : compute->commands) most = std::max(most, ++per_tile.at(c.tile));
  }
  return most;
}

TEST(Gemm, gemm_tuning_candidates_are_feasible_and_layout_distinct) {
  for (const std::uint16_t d : SQUARES) {
    SCOPED_TRACE(d);
    const std::vector<std::uint16_t> candidates = gemm_row_block_candidates(d, 32, d, 64, CARD_TILES);
    ASSERT_FALSE(candidates.empty());
    // Candidates must be strictly increasing: sorted under less_equal, with no equal neighbours.
    EXPECT_TRUE(std::ranges::is_sorted(candidates, std::less_equal<>{}) &&
                std::ranges::adjacent_find(candidates) == candidates.end());
    std::set<std::uint32_t> shard_counts;
    for (const std::uint16_t c : candidates) {
      // Ceiling division gives the number of row blocks. For example, d = 1920 with c = 128 gives
      // (1920 + 127) / 128 = 15.
      const std::uint32_t shards = (d + c - 1U) / c;
      // Each candidate must give a row-block count that no earlier candidate gave, so no two
      // candidates yield the same layout.
      EXPECT_TRUE(shard_counts.insert(shards).second) << c << " repeats " << shards << " row blocks";
      // The floor of rows per block must be at least 12. For example, d = 64 allows at most 5
      // blocks.
      EXPECT_GE(d / shards, 12U) << c;
      EXPECT_LE(c, 128) << c;  // min(16592 / (4 * 32), 32768 / (4 * 64))
    }
    const std::optional<std::uint16_t> chosen = choose_gemm_row_block(d, 32, d, 64, CARD_TILES);
    ASSERT_TRUE(chosen.has_value());
    // The tuner's choice must be one of the listed candidates.
    EXPECT_NE(std::ranges::find(candidates, *chosen), candidates.end()) << *chosen;
  }
}

TEST(Gemm, blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels) {
  const BlockedGemmPlan f32 = plan_or_fail(square(128, 64, 64, CARD_TILES, GemmDataType::f32()));
  const BlockedGemmPlan f16 = plan_or_fail(square(128, 64, 64, CARD_TILES, GemmDataType::f16()));
  // The two layouts must match one to one in tensor and tile, differing only in size.
  ASSERT_EQ(f16.schedule.allocations.size(), f32.schedule.allocations.size());
  for (std::size_t i = 0; i < f16.schedule.allocations.size(); ++i) {
    const Allocation& half = f16.schedule.allocations[i];
    const Allocation& full = f32.schedule.allocations[i];
    EXPECT_EQ(half.tensor, full.tensor) << i;
    EXPECT_EQ(half.tile, full.tile) << i;
    // Each size is widened to 64 bits before doubling, and each f32 allocation must be exactly
    // twice its f16 counterpart.
    EXPECT_EQ(std::uint64_t{half.size} * 2, full.size) << i << ": " << half << " against " << full;
  }
  for (const KernelCommand* c : all_commands(f16.schedule)) {
    const std::string& operation = c->specialization.operation;
    // Apart from f16 GEMM kernels, only copy_u64 commands may appear.
    EXPECT_TRUE(operation.starts_with("gemm_f16_") || operation == "copy_u64") << operation;
  }
  EXPECT_EQ(testing::verification_failures(f32.schedule), "");
  EXPECT_EQ(testing::verification_failures(f16.schedule), "");
}

TEST(Gemm, blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment) {
  for (const std::uint16_t d : SQUARES) {
    SCOPED_TRACE(d);
    const std::optional<std::uint16_t> row_block = choose_gemm_row_block(d, 32, d, 64, CARD_TILES);
    ASSERT_TRUE(row_block.has_value());
    const BlockedGemmPlan plan = plan_or_fail(square(d, 32, *row_block, CARD_TILES, GemmDataType::f32()));
    // Takes the blocks of output column 0 in plan order. Their row ranges must cover 0..d with no
    // gap or overlap.
    std::vector<const BlockPlacement*> column0;
    for (const BlockPlacement& b : plan.output) {
      if (b.block_column == 0) column0.push_back(&b);
    }
    ASSERT_FALSE(column0.empty());
    EXPECT_EQ(column0.front()->row_start, 0);
    std::uint32_t next = 0;
    std::uint16_t fewest = column0.front()->rows;
    std::uint16_t most = fewest;
    for (const BlockPlacement* b : column0) {
      // Each block must start exactly where the previous one ended.
      EXPECT_EQ(b->row_start, next);
      next = b->row_start + b->rows;
      fewest = std::min(fewest, b->rows);
      most = std::max(most, b->rows);
    }
    EXPECT_EQ(next, d);
    // Block heights may differ by at most one row. For example, 100 rows over 3 blocks must split
    // 34/33/33.
    EXPECT_LE(most - fewest, 1);
    // No tile may run more than two commands in any single compute phase.
    EXPECT_LE(most_commands_per_tile_and_phase(plan.schedule), 2U);
    EXPECT_EQ(testing::verification_failures(plan.schedule), "");
  }
}

TEST(Gemm, blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies) {
  const BlockedGemmPlan plan = plan_or_fail(square(128, 32, 64, CARD_TILES, GemmDataType::f32()));
  // These counts fit the config: left is 2 row blocks of 64 × 4 inner blocks of 32, right is 4
  // inner blocks × 2 column blocks of 64, and output is 2 × 2.
  ASSERT_EQ(plan.left.size(), 8U);
  ASSERT_EQ(plan.right.size(), 8U);
  ASSERT_EQ(plan.output.size(), 4U);
  for (std::size_t i = 0; i < 8; ++i) {
    // Left blocks sit on tiles 0–7 and right blocks on tiles 8–15, one per tile, in plan order.
    EXPECT_EQ(plan.left[i].tile, i);
    EXPECT_EQ(plan.right[i].tile, 8 + i);
  }
  std::set<std::uint16_t> output_tiles;
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const BlockPlacement& b = plan.output[i];
    // Output block i sits on tile i + 1, so the four outputs share tiles 1–4 with left operands.
    EXPECT_EQ(b.tile, i + 1);
    EXPECT_GE(b.address, WINDOW_BASE);
    EXPECT_LT(b.address, WINDOW_LIMIT);
    EXPECT_NE(b.address, 0x80000U);
    output_tiles.insert(b.tile);
  }
  EXPECT_EQ(output_tiles.size(), 4U);

  const Schedule& s = plan.schedule;
  // Ten phases alternate, exchange first. Each compute phase's op id equals its phase index, e.g.
  // phase 3 carries OpId{3}.
  ASSERT_EQ(s.phases.size(), 10U);
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    EXPECT_EQ(s.phases[p].is_exchange(), p % 2 == 0) << p;
    if (const auto* compute = s.phases[p].compute()) {
      EXPECT_EQ(compute->op, OpId{p});
    }
  }
  for (const Phase& phase : s.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& t : exchange->transfers) {
        // Each transfer moves either 8192 bytes (64 × 32 four-byte values) or 16384 bytes (64 ×
        // 64), and none exceeds 16592.
        EXPECT_TRUE(t.bytes == 8192 || t.bytes == 16384) << t;
        EXPECT_LE(t.bytes, 16592U);
      }
    }
  }
  for (const KernelCommand* c : all_commands(s)) {
    // Each command, whether a GEMM or a copy, takes exactly two inputs.
    EXPECT_EQ(c->inputs.size(), 2U);
    const std::string& operation = c->specialization.operation;
    if (operation.starts_with("gemm_f32_")) {
      EXPECT_TRUE(c->arguments.empty());
    } else {
      ASSERT_EQ(operation, "copy_u64");
      // shape.at(0) is read as the copy's unit count; at() throws if the shape is empty.
      const auto units = static_cast<std::uint32_t>(c->specialization.shape.at(0));
      EXPECT_EQ(units, 2048U);
      // Copies carry [units, units / 6, units % 6]; for 2048 units this is {2048, 341, 2}. GEMM
      // kernels carry no arguments.
      EXPECT_EQ(c->arguments, (std::vector<std::uint32_t>{units, units / 6, units % 6}));
    }
    // Every command must carry these four metadata keys, whatever its operation.
    for (const char* key : {"label", "wave", "output_block_row", "output_block_column"}) {
      EXPECT_TRUE(c->metadata.contains(key)) << key << " missing from " << *c;
    }
  }
  EXPECT_EQ(testing::verification_failures(s), "");
}

TEST(Gemm, fp8_weight_storage_expands_transiently_before_fp16_gemm) {
  // A single 64 × 64 block per operand on four tiles, with FP8 storage for the weight (right)
  // operand.
  BlockedGemmConfig config = square(64, 64, 64, 4, GemmDataType::f16_f8_weights(0));
  const BlockedGemmPlan plan = plan_or_fail(config);
  const Schedule& s = plan.schedule;
  ASSERT_FALSE(plan.right.empty());
  for (const BlockPlacement& b : plan.right) {
    // The right block's home allocation on its own tile, as opposed to any staging copy.
    const auto home = std::ranges::find_if(s.allocations, [&](const Allocation& a) {
      return a.tensor == b.tensor && a.tile == b.tile && a.kind.is_home();
    });
    ASSERT_NE(home, s.allocations.end());
    EXPECT_EQ(home->size, std::uint32_t{b.rows} * b.columns);  // one byte per weight
  }

  ASSERT_GE(s.phases.size(), 2U);
  // The phases after the first two must form whole triples of exchange, expand, GEMM. With 5
  // phases, for example, the loop inspects phases 0–2 and leaves the last two unchecked.
  ASSERT_EQ((s.phases.size() - 2) % 3, 0U);
  std::set<TensorId> expanded;
  for (std::size_t p = 0; p + 2 < s.phases.size(); p += 3) {
    EXPECT_TRUE(s.phases[p].is_exchange()) << p;
    ASSERT_TRUE(s.phases[p + 1].is_compute()) << p + 1;
    ASSERT_TRUE(s.phases[p + 2].is_compute()) << p + 2;
    for (const KernelCommand& c : s.phases[p + 1].compute()->commands) {
      EXPECT_EQ(c.specialization.operation, "expand_f8_f143_to_f16");
      // Records every tensor the expand kernels write, so the GEMM phase can be matched against
      // them.
      expanded.insert(c.output);
    }
    for (const KernelCommand& c : s.phases[p + 2].compute()->commands) {
      EXPECT_TRUE(c.specialization.operation.starts_with("gemm_f16_")) << c.specialization.operation;
      // The GEMM's second input must be one of the tensors expanded earlier, not the one-byte home
      // data.
      EXPECT_TRUE(expanded.contains(c.inputs.at(1)));
    }
  }
  ASSERT_FALSE(expanded.empty());
  // Expanded storage uses two bytes per weight: 64 × 64 × 2 = 8192, double the home size.
  const std::uint32_t expanded_bytes = std::uint32_t{plan.right.front().rows} * plan.right.front().columns * 2;
  EXPECT_EQ(expanded_bytes, 8192U);
  // At least one expanded allocation of that size must lie fully inside the interleaved memory
  // range.
  EXPECT_TRUE(std::ranges::any_of(s.allocations, [&](const Allocation& a) {
    return expanded.contains(a.tensor) && a.size == expanded_bytes && a.address >= OVU21_INTERLEAVED_MEMORY_BASE &&
           a.address + a.size <= OVU21_INTERLEAVED_MEMORY_LIMIT;
  }));

  // The schedule with the expand phases must also lower to tile programs for the k770 topology.
  const Result<std::vector<LoweredTileProgram>> programs = s.lower_tile_programs(exchange::Topology::k770());
  EXPECT_TRUE(programs.has_value()) << programs.error();
  EXPECT_EQ(testing::verification_failures(s), "");
}

TEST(Gemm, c16_bias_is_stored_once_per_column_block_and_shared_across_rows) {
  Schedule schedule;
  schedule.tile_count = 4;
  std::vector<BlockPlacement> outputs;
  // Builds a 2 × 2 grid of 12 × 64 f16 output blocks, each on its own tile 0–3. Each is a resident
  // home of 12 × 64 × 2 = 1536 bytes at WINDOW_BASE.
  for (std::uint16_t row = 0; row < 2; ++row) {
    for (std::uint16_t column = 0; column < 2; ++column) {
      const auto index = static_cast<std::uint16_t>(2 * row + column);
      outputs.push_back(BlockPlacement{.tensor = TensorId{index},
                                       .tile = index,
                                       .address = WINDOW_BASE,
                                       .block_row = row,
                                       .block_column = column,
                                       .row_start = static_cast<std::uint16_t>(12 * row),
                                       .rows = 12,
                                       .column_start = static_cast<std::uint16_t>(64 * column),
                                       .columns = 64});
      schedule.allocations.push_back(Allocation{.tensor = TensorId{index},
                                                .tile = index,
                                                .address = WINDOW_BASE,
                                                .size = 12 * 64 * 2,
                                                .live_from = 0,
                                                .live_until = RESIDENT,
                                                .kind = AllocationKind::home()});
    }
  }
  // Expects one bias slice per column block, homed on the row-0 tiles 0 and 1.
  const Result<std::vector<BlockPlacement>> slices = append_bias_f16_c16(schedule, outputs, WINDOW_BASE, WINDOW_LIMIT);
  ASSERT_TRUE(slices.has_value()) << slices.error();
  ASSERT_EQ(slices->size(), 2U);
  EXPECT_EQ((*slices)[0].tile, 0);
  EXPECT_EQ((*slices)[1].tile, 1);
  ASSERT_EQ(schedule.phases.size(), 2U);
  const auto* exchange = schedule.phases[0].exchange();
  ASSERT_NE(exchange, nullptr);
  // One exchange copies each 128-byte slice (64 f16 values) down to the row-1 tile of the same
  // column. A single compute phase then holds one command per output block.
  EXPECT_EQ(exchange->transfers, (std::vector<Transfer>{{0, 2, (*slices)[0].tensor, 128},
                                                        {1, 3, (*slices)[1].tensor, 128}}));
  const auto* compute = schedule.phases[1].compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->commands.size(), 4U);
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

// A home allocation live from 0 until RESIDENT, used to seed schedules with pre-existing data.
Allocation resident_home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{.tensor = TensorId{tensor},
                    .tile = tile,
                    .address = address,
                    .size = size,
                    .live_from = 0,
                    .live_until = RESIDENT,
                    .kind = AllocationKind::home()};
}

// A 12 × 64 block whose starts follow from its grid position. For example, block (1, 2) starts at
// row 12, column 128.
BlockPlacement a16_block(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t block_row,
                         std::uint16_t block_column) {
  return BlockPlacement{.tensor = TensorId{tensor},
                        .tile = tile,
                        .address = address,
                        .block_row = block_row,
                        .block_column = block_column,
                        .row_start = static_cast<std::uint16_t>(12 * block_row),
                        .rows = 12,
                        .column_start = static_cast<std::uint16_t>(64 * block_column),
                        .columns = 64};
}

// An f16 GEMM config with 64 columns, 64-wide inner blocks and 12-row blocks on two tiles. Its
// data window starts at 0xb0000, above WINDOW_BASE where the test inputs live.
BlockedGemmConfig appended_f16(std::uint16_t rows, std::uint16_t inner) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 12,
                           .tile_count = 2,
                           .data_base = 0xb0000,
                           .data_limit = WINDOW_LIMIT,
                           .data_type = GemmDataType::f16()};
}

TEST(Gemm, distributed_a16_blocks_feed_gemm_without_a_full_row_shard) {
  Schedule schedule;
  schedule.tile_count = 2;
  // One 12 × 64 f16 input block (1536 bytes) is homed on tile 1 only.
  schedule.allocations.push_back(resident_home(0, 1, WINDOW_BASE, 1536));
  const std::vector<BlockPlacement> inputs = {a16_block(0, 1, WINDOW_BASE, 0, 0)};
  const Result<AppendedBlockedGemm> gemm = append_blocked_gemm_f16_with_a16_blocks(schedule, inputs, appended_f16(12, 64));
  ASSERT_TRUE(gemm.has_value()) << gemm.error();
  ASSERT_EQ(gemm->output.size(), 1U);

  ASSERT_GE(schedule.phases.size(), 2U);
  // The prelude exchange must carry the block from tile 1 to tile 0, and one copy command must
  // then build the left operand.
  const auto* prelude = schedule.phases[0].exchange();
  ASSERT_NE(prelude, nullptr);
  ASSERT_EQ(prelude->transfers.size(), 1U);
  EXPECT_EQ(prelude->transfers[0].source_tile, 1);
  EXPECT_EQ(prelude->transfers[0].destination_tile, 0);
  const auto* copies = schedule.phases[1].compute();
  ASSERT_NE(copies, nullptr);
  ASSERT_EQ(copies->commands.size(), 1U);
  const TensorId left = copies->commands[0].output;
  std::size_t left_homes = 0;
  for (const Allocation& a : schedule.allocations) {
    if (a.tensor != left || !a.kind.is_home()) continue;
    ++left_homes;
    // The copied left operand is transient: each of its home allocations starts after phase 0 and
    // ends before RESIDENT.
    EXPECT_GT(a.live_from, 0U) << a;
    EXPECT_LT(a.live_until, RESIDENT) << a;
  }
  EXPECT_GT(left_homes, 0U);
  EXPECT_EQ(testing::verification_failures(schedule), "");

  const BlockPlacement& output = gemm->output[0];
  // Ending the output's lifetime must also end every home allocation on its tile that lies inside
  // its byte range.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {output.tensor}).has_value());
  // The range uses two bytes per element, e.g. 12 × 64 × 2 = 1536 bytes past the output address.
  const std::uint32_t output_end = output.address + std::uint32_t{output.rows} * output.columns * 2;
  for (const Allocation& a : schedule.allocations) {
    if (a.tile == output.tile && a.kind.is_home() && a.address >= output.address && a.address + a.size <= output_end) {
      EXPECT_LT(a.live_until, RESIDENT) << a;
    }
  }
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(Gemm, distributed_a16_prelude_assigns_disjoint_staging_ranges) {
  Schedule schedule;
  schedule.tile_count = 2;
  std::vector<BlockPlacement> inputs;
  std::vector<std::uint32_t> cursors(2, WINDOW_BASE);
  for (std::uint16_t g = 0; g < 2; ++g) {
    for (std::uint16_t c = 0; c < 3; ++c) {
      // Indices 0–5 map to tiles 1, 0, 1, 0, 1, 0. Each tile therefore homes three blocks at
      // consecutive 1536-byte offsets from WINDOW_BASE.
      const auto tile = static_cast<std::uint16_t>(1 - (3 * g + c) % 2);
      const std::uint64_t tensor = inputs.size();
      inputs.push_back(a16_block(tensor, tile, cursors[tile], g, c));
      schedule.allocations.push_back(resident_home(tensor, tile, cursors[tile], 1536));
      cursors[tile] += 1536;
    }
  }
  // 24 rows and inner size 192 match the 2 × 3 grid of 12 × 64 input blocks.
  const Result<AppendedBlockedGemm> gemm = append_blocked_gemm_f16_with_a16_blocks(schedule, inputs, appended_f16(24, 192));
  ASSERT_TRUE(gemm.has_value()) << gemm.error();
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    std::vector<const Allocation*> staged;
    for (const Allocation& a : schedule.allocations) {
      // Only exchange_staging(0) allocations on this tile are gathered.
      if (a.tile == tile && a.kind == AllocationKind::exchange_staging(0)) staged.push_back(&a);
    }
    ASSERT_GT(staged.size(), 1U) << tile;
    std::ranges::sort(staged, {}, &Allocation::address);
    std::vector<std::uint32_t> addresses;
    for (std::size_t i = 0; i < staged.size(); ++i) {
      addresses.push_back(staged[i]->address);
      if (i + 1 < staged.size()) {
        // Staging ranges sorted by address must not overlap.
        EXPECT_LE(staged[i]->address + staged[i]->size, staged[i + 1]->address) << *staged[i] << *staged[i + 1];
      }
    }
    // Each tile stages its three blocks back to back from 0x50000, 1536 bytes apart.
    EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0x50000, 0x50000 + 1536, 0x50000 + 3072})) << tile;
  }
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(Gemm, appended_gemm_rotation_avoids_resident_tile_pressure) {
  Schedule parent;
  parent.tile_count = 4;
  parent.allocations.push_back(resident_home(0, 0, WINDOW_BASE, 128));
  // Two 1 × 32 child blocks on tiles 0 and 1 of a four-tile parent. Tile 0 already holds 128
  // resident bytes.
  const std::vector<BlockPlacement> child = {
      BlockPlacement{.tensor = TensorId{1}, .tile = 0, .address = 0, .block_row = 0, .block_column = 0,
                     .row_start = 0, .rows = 1, .column_start = 0, .columns = 32},
      BlockPlacement{.tensor = TensorId{2}, .tile = 1, .address = 0, .block_row = 0, .block_column = 1,
                     .row_start = 0, .rows = 1, .column_start = 32, .columns = 32}};
  const std::uint16_t rotation =
      choose_resident_tile_rotation_in_arenas(parent, child, 2, {MemoryArena{.base = WINDOW_BASE, .limit = WINDOW_LIMIT}});
  // Loads 192/64/0/0, 128/64/64/0, 128/0/64/64 and 192/0/0/64: rotation 1 ties with 2 and wins.
  EXPECT_NE(rotation, 0);
  EXPECT_NE(rotation, 3);
  EXPECT_EQ(rotation, 1);
}

}  // namespace
}  // namespace ovu
