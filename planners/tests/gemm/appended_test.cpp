// GEMMs appended to an existing schedule: placement around the parent, rotation, the A16 prelude
// and appending one schedule after another.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "ovu/gemm/appended.hpp"
#include "ovu/random.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

// Checks how work is appended after an existing parent schedule. Covered are a child schedule's
// shifted lifetimes and merged peaks, a blocked FP16 GEMM fed by A16 blocks the parent already
// holds, and GEMM placement within tile-memory arenas. Tile rotation is compared against a
// brute-force definition, and tensor renumbering is checked. Helpers build the parent's
// allocations, A16 block placements and a 64-column FP16 configuration whose data lives in
// [WINDOW_BASE, WINDOW_LIMIT). Failures are checked for their exact message and for leaving the
// parent unchanged. An empty `verification_failures` string marks a schedule that passes
// verification.
constexpr std::uint32_t WINDOW_BASE = 0xb0000;
constexpr std::uint32_t WINDOW_LIMIT = 0xe8000;

// Resident from the program start unless a lifetime is given.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from = 0, std::uint64_t live_until = RESIDENT) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::home()};
}

// A 64-column A16 block in block column 0 at 0xa0000. The uint16 product is cast back because it
// is promoted to int; for example, block row 1 of 12-row blocks starts at row 12.
BlockPlacement a16(std::uint64_t tensor, std::uint16_t tile, std::uint16_t block_row, std::uint16_t rows = 12) {
  return BlockPlacement{.tensor = TensorId{tensor},
                        .tile = tile,
                        .address = 0xa0000,
                        .block_row = block_row,
                        .block_column = 0,
                        .row_start = static_cast<std::uint16_t>(rows * block_row),
                        .rows = rows,
                        .column_start = 0,
                        .columns = 64};
}

BlockedGemmConfig f16_config(std::uint16_t rows, std::uint16_t tiles = 2) {
  // With 12-row blocks, `rows` 24 gives two A blocks and 12 gives one, against a single 64×64 B
  // block.
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = 64,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 12,
                           .tile_count = tiles,
                           .data_base = WINDOW_BASE,
                           .data_limit = WINDOW_LIMIT,
                           .data_type = GemmDataType::f16()};
}

// A 2-tile parent holding two 12-row A16 blocks, one on each tile.
Schedule parent_with_inputs() {
  // Tensor 0 sits on tile 1 and tensor 1 on tile 0, matching `a16(0, 1, 0)` and `a16(1, 0, 1)`;
  // 1536 bytes is 12 rows × 64 columns × 2 bytes.
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.allocations = {home(0, 1, 0xa0000, 1536), home(1, 0, 0xa0000, 1536)};
  return schedule;
}

TEST(AppendChildSchedule, ShiftsLifetimesStagingPhasesAndOperations) {
  Schedule parent;
  parent.tile_count = 4;
  for (int p = 0; p < 5; ++p) parent.phases.emplace_back(Phase::Exchange{});
  parent.peak_sram = {{0, 100}, {1, 300}};
  Schedule child;
  child.tile_count = 4;
  child.allocations = {home(7, 0, 0x100, 8, 2, 4), home(8, 1, 0x200, 8),
                       Allocation{TensorId{9}, 2, 0x50000, 8, 3, 4, AllocationKind::exchange_staging(3)}};
  child.phases.emplace_back(Phase::Exchange{});
  child.phases.emplace_back(Phase::Compute{OpId{1}, {}});
  child.peak_sram = {{1, 200}, {2, 50}};
  // Five parent phases precede the child, so its phases, lifetimes, staging phases and operations
  // shift by 5.
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  ASSERT_EQ(parent.allocations.size(), 3U);
  // Lifetime 2..4 becomes 7..9, while the resident tensor 8 keeps its 0..RESIDENT span.
  EXPECT_EQ(parent.allocations[0], home(7, 0, 0x100, 8, 7, 9));
  EXPECT_EQ(parent.allocations[1], home(8, 1, 0x200, 8));
  EXPECT_EQ(parent.allocations[2], (Allocation{TensorId{9}, 2, 0x50000, 8, 8, 9, AllocationKind::exchange_staging(8)}));
  ASSERT_EQ(parent.phases.size(), 7U);
  EXPECT_EQ(parent.phases[6].compute()->op, OpId{6});
  // Tile 1 keeps the parent's 300 over the child's 200, and tile 2 appears only from the child.
  EXPECT_EQ(parent.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 100}, {1, 300}, {2, 50}}));
  EXPECT_TRUE(child.allocations.empty());
  EXPECT_TRUE(child.phases.empty());

  Schedule other;
  other.tile_count = 2;
  // A 2-tile child cannot follow a 4-tile parent.
  const Status mismatch = append_child_schedule(parent, other);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), CompileError::graph("composed schedules have different tile counts"));
}

TEST(AppendedGemm, RejectsBadRequestsWithoutTouchingTheSchedule) {
  struct Case {
    const char* what;
    std::vector<BlockPlacement> inputs;
    BlockedGemmConfig config;
    CompileError error;
    bool untouched;
  };
  BlockedGemmConfig f32 = f16_config(24);
  f32.data_type = GemmDataType::f32();
  // The first two cases must leave the schedule unchanged. For the 24-row block, which the 12-row
  // configuration cannot find as block (0, 0), only the absence of new phases is promised.
  const std::vector<Case> cases = {
      {"FP32", {a16(0, 1, 0), a16(1, 0, 1)}, f32, CompileError::graph("A16 block composition requires an FP16 GEMM"),
       true},
      {"other tile count", {a16(0, 1, 0), a16(1, 0, 1)}, f16_config(24, 4),
       CompileError::graph("composed schedules have different tile counts"), true},
      {"input blocks of another height", {a16(0, 1, 0, 24)}, f16_config(24),
       CompileError::graph("GEMM input block (0, 0) is missing"), false},
  };
  for (const Case& c : cases) {
    Schedule schedule = parent_with_inputs();
    const Schedule before = schedule;
    const auto appended = append_blocked_gemm_f16_with_a16_blocks(schedule, c.inputs, c.config);
    ASSERT_FALSE(appended.has_value()) << c.what;
    EXPECT_EQ(appended.error(), c.error) << c.what;
    if (c.untouched) {
      EXPECT_EQ(schedule, before) << c.what;
    }
    EXPECT_TRUE(schedule.phases.empty()) << c.what;
  }
}

TEST(AppendedGemm, RefusesToStageOverDataTheParentKeepsInTheExchangeWindow) {
  for (const std::uint16_t tile : {0, 1}) {
    Schedule schedule = parent_with_inputs();
    // Resident data filling the tile's whole 0x8000-byte exchange window leaves no room to stage
    // blocks on that tile.
    schedule.allocations.push_back(home(9, tile, 0x50000, 0x8000));
    const Schedule before = schedule;
    const auto appended =
        append_blocked_gemm_f16_with_a16_blocks(schedule, {a16(0, 1, 0), a16(1, 0, 1)}, f16_config(24));
    ASSERT_FALSE(appended.has_value()) << tile;
    EXPECT_EQ(appended.error().kind(), CompileErrorKind::Memory);
    // The message's middle depends on the staged size, so only its start and end are compared.
    EXPECT_TRUE(appended.error().text().starts_with(fmt::format("tile {} cannot stage ", tile))) << appended.error();
    EXPECT_TRUE(appended.error().text().ends_with("live data occupies 0x50000..0x58000")) << appended.error();
    EXPECT_EQ(schedule, before) << tile;
  }
}

TEST(AppendedGemm, RenumbersAfterTheParentAndSetsTheDocumentedLifetimes) {
  Schedule schedule = parent_with_inputs();
  const auto appended =
      append_blocked_gemm_f16_with_a16_blocks(schedule, {a16(0, 1, 0), a16(1, 0, 1)}, f16_config(24));
  ASSERT_TRUE(appended.has_value()) << appended.error();
  // Tensors from 2: A blocks 2 and 3, B block 4, C blocks 5 and 6.
  ASSERT_EQ(appended->right.size(), 1U);
  EXPECT_EQ(appended->right[0].tensor, TensorId{4});
  ASSERT_EQ(appended->output.size(), 2U);
  EXPECT_EQ(appended->output[0].tensor, TensorId{5});
  // Together with the two phases added before the GEMM, this gives six phases in all.
  const std::uint64_t gemm_phases = 2 * 1 + 2;  // one inner block, one wave
  ASSERT_EQ(schedule.phases.size(), 2 + gemm_phases);
  for (const Allocation& a : schedule.allocations) {
    // Staging allocations are skipped; only the home allocations carry these lifetimes.
    if (!a.kind.is_home()) continue;
    if (a.tensor == TensorId{2} || a.tensor == TensorId{3}) {
      EXPECT_EQ(a.live_from, 1U) << a;
      // The placed A blocks stay live from phase 1 to the end of the schedule.
      EXPECT_EQ(a.live_until, 2 + gemm_phases) << a;
    } else if (a.tensor == TensorId{4}) {
      EXPECT_EQ(a.live_from, 0U) << a;
      EXPECT_EQ(a.live_until, RESIDENT) << a;
    } else if (a.tensor == TensorId{5} || a.tensor == TensorId{6}) {
      EXPECT_EQ(a.live_from, 3U) << a;
      EXPECT_EQ(a.live_until, RESIDENT) << a;
    }
  }
  // Phase 1 is the compute phase that places the distributed A16 inputs.
  EXPECT_EQ(schedule.phases[1].compute()->commands[0].specialization.role, "distributed A16 GEMM input placement");
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(AppendedGemmPlacement, WeightsAvoidEverythingTheParentStoredWhileActivationsReuseDeadStorage) {
  Schedule parent;
  parent.tile_count = 2;
  parent.phases.emplace_back(Phase::Exchange{});
  parent.phases.emplace_back(Phase::Exchange{});
  // Dead by the parent's end on both tiles.
  parent.allocations = {home(0, 0, 0xb0000, 0xc000, 0, 1), home(1, 1, 0xb0000, 0xc000, 0, 1)};
  // Resident data may go in [0xb0000, 0xc0000) and transient data anywhere in the data window.
  const MemoryPolicy memory{.resident = {{0xb0000, 0xc0000}}, .transient = {{0xb0000, 0xe8000}}};
  const Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm_with_memory_policy(parent, f16_config(24), memory);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // B blocks stay resident, so they avoid even the parent's dead storage and start at 0xbc000 or
  // above.
  for (const BlockPlacement& b : plan->right) EXPECT_GE(b.address, 0xbc000U) << b;
  // A blocks live only during the GEMM, so they reuse the dead space below 0xbc000.
  for (const BlockPlacement& a : plan->left) EXPECT_LT(a.address, 0xbc000U) << a;
  // The evacuated rows' final places move with their output block.
  for (const BlockPlacement& c : plan->output) {
    const auto chunk = std::ranges::find_if(plan->schedule.allocations, [&](const Allocation& a) {
      // The evacuated rows are the resident home allocation on the output block's tile that begins
      // after phase 0.
      return a.tile == c.tile && a.kind.is_home() && a.live_until == RESIDENT && a.live_from > 0;
    });
    ASSERT_NE(chunk, plan->schedule.allocations.end());
    EXPECT_EQ(chunk->address, c.address);
  }
}

TEST(AppendedGemmPlacement, NamesTheBlockThatDoesNotFit) {
  Schedule parent;
  parent.tile_count = 2;
  // A 0x100-byte resident arena cannot take the 64 × 64 × 2 = 8192-byte B block.
  const MemoryPolicy memory{.resident = {{0xb0000, 0xb0100}}, .transient = {{0xb0000, 0xe8000}}};
  const Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm_with_memory_policy(parent, f16_config(12), memory);
  ASSERT_FALSE(plan.has_value());
  ASSERT_EQ(plan.error().kind(), CompileErrorKind::Memory);
  // The plan's own tensor number: B block 0 follows the single A block.
  EXPECT_TRUE(plan.error().text().starts_with("cannot place 8192-byte resident GEMM tensor 1 on tile 1: "))
      << plan.error();
  // The error names the block instead of reporting a generic allocator failure.
  EXPECT_EQ(plan.error().text().find("SRAM allocation failed"), std::string::npos) << plan.error();

  const Result<BlockedGemmPlan> no_arena =
      plan_appended_blocked_gemm_with_memory_policy(parent, f16_config(12), MemoryPolicy{});
  ASSERT_FALSE(no_arena.has_value());
  EXPECT_EQ(no_arena.error(), CompileError::memory("appended GEMM requires at least one SRAM arena"));
}

TEST(AppendedGemmPlacement, RefusesArenasPastTileSramOrOverTheExchangeWindow) {
  Schedule parent;
  parent.tile_count = 2;
  const MemoryArena window{0xb0000, 0xe8000};
  struct Case {
    MemoryPolicy memory;
    std::string note;
  };
  const std::vector<Case> cases = {
      {{.resident = {window, {0xe8000, 0xffffffff}}, .transient = {window}},
       "resident arena 1 [0xe8000, 0xffffffff) ends past the end of tile SRAM at 0xe8000"},
      {{.resident = {window}, .transient = {{0x40000, 0x54000}}},
       "transient arena 0 [0x40000, 0x54000) overlaps the exchange window 0x50000..0x58000 where blocks are staged"},
  };
  for (const Case& c : cases) {
    const Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm_with_memory_policy(parent, f16_config(12), c.memory);
    ASSERT_FALSE(plan.has_value()) << c.note;
    // Both are reported as an invalid policy, with the note naming the arena and the bound it
    // breaks.
    EXPECT_EQ(plan.error(), CompileError::memory("invalid tile-memory policy").with_note(c.note));
  }
}

TEST(AppendedGemmPlacement, RotationMovesEveryTileAndRefusesCollidingPeaks) {
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(f16_config(24));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  BlockedGemmPlan rotated = *plan;
  // In a 2-tile plan, rotating by 1 swaps tiles 0 and 1, which is why every tile is expected to
  // become 1 − tile.
  ASSERT_TRUE(rotate_gemm_plan_tiles(rotated, 1).has_value());
  for (std::size_t i = 0; i < plan->left.size(); ++i) EXPECT_EQ(rotated.left[i].tile, 1 - plan->left[i].tile);
  for (std::size_t i = 0; i < plan->schedule.allocations.size(); ++i) {
    EXPECT_EQ(rotated.schedule.allocations[i].tile, 1 - plan->schedule.allocations[i].tile);
  }
  const auto& transfers = plan->schedule.phases[0].exchange()->transfers;
  const auto& moved = rotated.schedule.phases[0].exchange()->transfers;
  // Transfers are rotated on both ends, so the rotated schedule still verifies.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    EXPECT_EQ(moved[i].source_tile, 1 - transfers[i].source_tile);
    EXPECT_EQ(moved[i].destination_tile, 1 - transfers[i].destination_tile);
  }
  EXPECT_EQ(testing::verification_failures(rotated.schedule), "");

  BlockedGemmPlan colliding = *plan;
  // Tiles 0 and 2 map to the same tile when rotated by 1 in a 2-tile schedule, leaving two peak
  // entries for one tile.
  colliding.schedule.peak_sram = {{0, 10}, {2, 20}};
  const Status collision = rotate_gemm_plan_tiles(colliding, 1);
  ASSERT_FALSE(collision.has_value());
  EXPECT_EQ(collision.error(), CompileError::graph("GEMM tile rotation produced duplicate peak SRAM entries"));
}

// Squares of 64-bit loads need 128 bits.
__extension__ typedef unsigned __int128 Wide;  // NOLINT(modernize-use-using)

// The rotation as defined: every r tried on every tile, the smallest (largest load, sum of
// squared loads, r) kept.
std::uint16_t rotation_by_definition(const std::vector<std::uint64_t>& parent, const std::vector<std::uint64_t>& child) {
  // The tuple is compared in order and starts at the largest values, so the first r tried always
  // replaces it and ties keep the smaller r. For example, parent {100, 0} with child {50, 0}: r =
  // 0 gives loads {150, 0} and r = 1 gives {100, 50}, so r = 1 wins.
  const std::size_t n = parent.size();
  std::tuple<std::uint64_t, Wide, std::size_t> best{~std::uint64_t{0}, ~Wide{0}, 0};
  for (std::size_t r = 0; r < n; ++r) {
    std::uint64_t largest = 0;
    Wide squares = 0;
    for (std::size_t t = 0; t < n; ++t) {
      // Under rotation r, tile t receives the child load of tile t − r; adding n first keeps the
      // unsigned index from going below zero.
      const std::uint64_t load = parent[t] + child[(t + n - r) % n];
      largest = std::max(largest, load);
      squares += static_cast<Wide>(load) * load;
    }
    best = std::min(best, std::tuple{largest, squares, r});
  }
  return static_cast<std::uint16_t>(std::get<2>(best));
}

TEST(AppendedGemmPlacement, RotationMatchesItsDefinitionOnRandomLoads) {
  // A fixed seed makes every round reproducible.
  std::mt19937_64 rng(28);
  const MemoryArena arena{WINDOW_BASE, WINDOW_LIMIT};
  for (int round = 0; round < 300; ++round) {
    const auto n = static_cast<std::uint16_t>(uniform(rng, 1, 40));
    Schedule parent;
    parent.tile_count = n;
    std::vector<std::uint64_t> parent_bytes(n, 0);
    for (std::uint16_t t = 0; t < n; ++t) {
      // About one tile in three holds nothing.
      if (uniform(rng, 0, 2) == 0) continue;
      // Few distinct sizes, so that ties between rotations occur.
      const auto size = static_cast<std::uint32_t>(32 * uniform(rng, 1, 4));
      parent.allocations.push_back(Allocation{TensorId{t}, t, WINDOW_BASE, size, 0, RESIDENT, AllocationKind::home()});
      parent_bytes[t] = size;
      // Storage outside the arenas is no load.
      parent.allocations.push_back(Allocation{TensorId{t}, t, 0x60000, 64, 0, RESIDENT, AllocationKind::home()});
    }
    // Either a GEMM's weights (q blocks on every tile, one more on a cyclic range) or any spread.
    std::vector<BlockPlacement> child;
    std::vector<std::uint64_t> child_bytes(n, 0);
    const std::uint64_t blocks = uniform(rng, 0, 3 * std::uint64_t{n});
    const std::uint64_t first = uniform(rng, 0, n - 1);
    const bool spread = uniform(rng, 0, 1) == 0;
    for (std::uint64_t i = 0; i < blocks; ++i) {
      // The cyclic layout puts block i on tile first + i, wrapping around the tiles.
      const auto tile = static_cast<std::uint16_t>(spread ? uniform(rng, 0, n - 1) : (first + i) % n);
      const auto rows = static_cast<std::uint16_t>(spread ? uniform(rng, 1, 3) : 2);
      child.push_back(BlockPlacement{.tensor = TensorId{i}, .tile = tile, .rows = rows, .columns = 16});
      // 16 columns at 2 bytes each, the element size also passed to the rotation chooser below.
      child_bytes[tile] += std::uint64_t{rows} * 16 * 2;
    }
    EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, {arena}),
              rotation_by_definition(parent_bytes, child_bytes))
        << "round " << round;
  }
}

TEST(AppendedGemmPlacement, RenumberingRefusesToWrap) {
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(f16_config(12));
  ASSERT_TRUE(plan.has_value());
  // The plan holds tensors above 0, and adding the maximum to any of them would wrap, so the remap
  // is refused.
  const Status overflow = remap_gemm_tensors(*plan, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), CompileError::graph("GEMM tensor ID overflow"));
}

}  // namespace
}  // namespace ovu
