/*
 * Compiles the default encoder graph and checks the result from start to finish. Two separate
 * compilations must give equal schedules that pass verification and keep each tile's peak SRAM
 * under a fixed bound. Both schedules must lower to the same exchange phases on the k770 topology,
 * and the schedule must lower to 64 non-empty tile programs. Two allocator checks follow. The
 * first requires that allocations on one tile with overlapping lifetimes never share bytes. The
 * second requires that the segmented allocator keeps a region inside one arena and reuses an
 * address once an earlier lifetime is over.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/memory/plan.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. On failure it returns an empty Schedule, so the caller's own checks report the mismatch
// instead of crashing.
Schedule compile_encoder() {
  const auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  const auto schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value()) << schedule.error();
  return schedule.value_or(Schedule{});
}

TEST(Compile, encoder_graph_compiles_deterministically) {
  const Schedule first = compile_encoder();
  const Schedule second = compile_encoder();
  // Checks determinism: two independent compilations of the same graph must produce schedules that
  // compare equal.
  EXPECT_EQ(first, second);
  EXPECT_EQ(testing::verification_failures(first), "");
  EXPECT_GE(first.phases.size(), 15U);
  // Every tile's peak SRAM use must be strictly below 0x8E000 bytes. The tile is printed to
  // identify the offender.
  for (const auto& [tile, peak] : first.peak_sram) EXPECT_LT(peak, 0x8E000U) << "tile " << tile;
  // At least one allocation must be a staging buffer.
  EXPECT_TRUE(std::ranges::any_of(first.allocations, [](const Allocation& a) { return a.kind.is_staging(); }));

  const exchange::Topology topology = exchange::Topology::k770();
  const auto lowered = first.lower_exchanges(topology);
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  EXPECT_FALSE(lowered->empty());
  for (const LoweredExchangePhase& phase : *lowered) EXPECT_GE(phase.cost.launches, 1U) << phase;
  // The second schedule's lowering is compared as well, so exchange lowering must also be
  // deterministic.
  EXPECT_EQ(lowered, second.lower_exchanges(topology));

  const auto programs = first.lower_tile_programs(topology);
  ASSERT_TRUE(programs.has_value()) << programs.error();
  // Exactly 64 tile programs are expected, and each must contain at least one step.
  ASSERT_EQ(programs->size(), 64U);
  for (const LoweredTileProgram& program : *programs) EXPECT_FALSE(program.steps.empty()) << "tile " << program.tile;
}

TEST(Memory, live_allocations_do_not_overlap) {
  const Schedule schedule = compile_encoder();
  const auto& all = schedule.allocations;
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const Allocation& a = all[i];
      const Allocation& b = all[j];
      // Allocations on different tiles, or whose lifetimes do not overlap, may reuse the same
      // addresses. Only pairs on the same tile that are live at the same time are checked.
      if (a.tile != b.tile || !lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) continue;
      // Byte ranges are half-open. For example, a at 0x100 with size 0x40 ends at 0x140, so a b
      // starting at 0x140 counts as disjoint.
      const bool disjoint = a.address + a.size <= b.address || b.address + b.size <= a.address;
      EXPECT_TRUE(disjoint) << a << " overlaps " << b;
    }
  }
}

TEST(Memory, segmented_allocator_never_spans_holes_and_reuses_lifetimes) {
  // The first arena spans only 0x100 bytes and the second spans 0x400. A gap lies between them.
  const std::vector<MemoryArena> arenas = {{0x58000, 0x58100}, {0x60000, 0x60400}};
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  // The test expects this region to start at the second arena's base. It must not begin in the
  // small first arena and run across the gap.
  ASSERT_TRUE(allocate_region(allocations, by_tile, TensorId{0}, 3, 512, 0, 2, 32, AllocationKind::home(), arenas,
                              "large tensor")
                  .has_value());
  // This request follows the first in time, so the test requires the allocator to reuse the same
  // address instead of placing it elsewhere.
  ASSERT_TRUE(allocate_region(allocations, by_tile, TensorId{1}, 3, 512, 2, 4, 32, AllocationKind::home(), arenas,
                              "later tensor")
                  .has_value());
  ASSERT_EQ(allocations.size(), 2U);
  for (const Allocation& a : allocations) {
    EXPECT_EQ(a.address, 0x60000U);
    const bool inside_one = std::ranges::any_of(
        arenas, [&](const MemoryArena& arena) { return a.address >= arena.base && a.address + a.size <= arena.limit; });
    EXPECT_TRUE(inside_one) << a;
  }
}

}  // namespace
}  // namespace ovu
