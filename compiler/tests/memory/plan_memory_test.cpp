/*
 * Tests the SRAM planner at three levels. allocate_region places one aligned region with a live
 * interval on a tile by first fit over a list of arenas, and reports failures with messages that
 * name the tile, size and label. local_bytes gives the bytes of a tensor's share on one tile.
 * plan_memory builds a whole plan from a graph, one layout per tensor and a list of phases. The
 * place helper fixes tile 0, the home kind and the label "t", and gives each call a fresh tensor
 * id equal to the number of regions placed so far.
 */
#include <gtest/gtest.h>

#include "ovu/memory/plan.hpp"

namespace ovu {
namespace {

// A single arena from 0x58000 up to 0x80000, which is the default for place.
const std::vector<MemoryArena> ONE_ARENA = {{0x58000, 0x80000}};

// Each call's tensor id is all.size(), so the ids are 0, 1, 2 and so on in call order, and the
// label "t" is what the error texts below end with.
Status place(std::vector<Allocation>& all, AllocationsByTile& by_tile, std::uint32_t size, std::uint64_t from,
             std::uint64_t until, std::uint32_t alignment = 16,
             const std::vector<MemoryArena>& arenas = ONE_ARENA) {
  return allocate_region(all, by_tile, TensorId{all.size()}, 0, size, from, until, alignment, AllocationKind::home(),
                         arenas, "t");
}

TEST(AllocateRegion, FirstFitSkipsLiveRegionsAndReusesDeadOnes) {
  std::vector<Allocation> all;
  AllocationsByTile by_tile;
  ASSERT_TRUE(place(all, by_tile, 100, 0, 3).has_value());  // [0x58000, 0x58064)
  ASSERT_TRUE(place(all, by_tile, 64, 1, 2).has_value());   // aligned after it: 0x58070
  ASSERT_TRUE(place(all, by_tile, 64, 3, 5).has_value());   // both earlier are dead: reuse 0x58000
  // Trace: candidate 0x58000 clashes with region 0 and moves to 0x58070, which is 0x58064 rounded
  // to 16. There it clashes with region 1 and moves to 0x580B0. Region 2 ends at 0x58040, so
  // nothing is in the way at 0x580B0.
  ASSERT_TRUE(place(all, by_tile, 32, 0, RESIDENT).has_value());
  EXPECT_EQ(all[0].address, 0x58000U);
  EXPECT_EQ(all[1].address, 0x58070U);
  EXPECT_EQ(all[2].address, 0x58000U);
  EXPECT_EQ(all[3].address, 0x580B0U);  // past regions 0, 1 and 2, which all overlap [0, resident)
  // Every region placed on tile 0 is also recorded under that tile, in placement order.
  EXPECT_EQ(by_tile[0].size(), 4U);
}

TEST(AllocateRegion, ExhaustionNamesTileSizeAndLabelAndAppendsNothing) {
  std::vector<Allocation> all;
  AllocationsByTile by_tile;
  const std::vector<MemoryArena> small = {{0x50000, 0x50100}};
  // 0x100 bytes fill the small arena exactly, and the request below overlaps it in time, so no
  // room is left.
  ASSERT_TRUE(place(all, by_tile, 0x100, 0, 1, 16, small).has_value());
  const Status full = allocate_region(all, by_tile, TensorId{9}, 0, 16, 0, 1, 16, AllocationKind::exchange_staging(0),
                                      small, "tensor 9 exchange staging");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(to_string(full.error()),
            "SRAM allocation failed: tile 0 has no arena for 16 bytes allocating tensor 9 exchange staging");
  // The failed call must not have appended a partial allocation.
  EXPECT_EQ(all.size(), 1U);
}

TEST(AllocateRegion, AFailedCallLeavesTheCallersDataAsItWas) {
  std::vector<Allocation> all;
  AllocationsByTile by_tile;
  ASSERT_TRUE(place(all, by_tile, 16, 0, 1).has_value());
  const std::vector<Allocation> all_before = all;
  const AllocationsByTile by_tile_before = by_tile;
  // Eight bytes cannot hold the 16-byte requests below, so both calls fail.
  const std::vector<MemoryArena> tiny = {{0x50000, 0x50008}};
  // A tile the map has never seen, which must not gain an empty entry.
  EXPECT_FALSE(allocate_region(all, by_tile, TensorId{1}, 5, 16, 0, 1, 16, AllocationKind::home(), tiny, "t"));
  // Tile 0 already has a list, and the failure must not add to it.
  EXPECT_FALSE(allocate_region(all, by_tile, TensorId{1}, 0, 16, 0, 1, 16, AllocationKind::home(), tiny, "t"));
  EXPECT_EQ(all, all_before);
  EXPECT_EQ(by_tile, by_tile_before);
  EXPECT_FALSE(by_tile.contains(5));
}

TEST(AllocateRegion, AddressArithmeticNeverWraps) {
  std::vector<Allocation> all;
  AllocationsByTile by_tile;
  const std::vector<MemoryArena> top = {{0xFFFFFF00U, 0xFFFFFFFFU}};
  const Status overflow = place(all, by_tile, 0x200, 0, 1, 16, top);
  // 0xFFFFFF00 + 0x200 passes 2^32 - 1, so the call reports an overflow instead of wrapping to a
  // low address.
  EXPECT_EQ(overflow.error(), CompileError::memory("address overflow"));
  // An alignment of 0 is refused by name before any placement is tried, and the label appears in
  // the message.
  EXPECT_EQ(place(all, by_tile, 16, 0, 1, 0).error(), CompileError::memory("alignment 0 allocating t"));
  EXPECT_TRUE(all.empty());
}

TEST(AllocateRegion, RoundingPastTheTopOfAnArenaMovesOnToTheNextArena) {
  std::vector<Allocation> all;
  AllocationsByTile by_tile;
  const std::vector<MemoryArena> arenas = {{0xFFFFFF00U, 0xFFFFFFFFU}, {0x58000, 0x58100}};
  ASSERT_TRUE(place(all, by_tile, 0xF8, 0, 2, 16, arenas).has_value());  // ends at 0xFFFFFFF8
  // The next aligned address after it, 2^32, lies beyond the first arena, not an overflow.
  ASSERT_TRUE(place(all, by_tile, 8, 1, 2, 16, arenas).has_value());
  // The second arena's base is the first place left, because rounding past the top of the first
  // arena took the scan into the second one.
  EXPECT_EQ(all[1].address, 0x58000U);
}

TEST(LocalBytes, SharesRoundUpAndRejectEmptyLayouts) {
  const Tensor small{.id = TensorId{0}, .name = "s", .shape = {4, 4}};
  EXPECT_EQ(local_bytes(small, Layout{TensorId{0}, {0}, Sharding::Rows, 16}), 64U);
  const Tensor odd{.id = TensorId{1}, .name = "o", .shape = {1000}};
  EXPECT_EQ(local_bytes(odd, Layout{TensorId{1}, {0, 1, 2, 3}, Sharding::Replicated, 16}), 1000U);
  // A default Layout lists no tiles, and the error names the tensor.
  EXPECT_EQ(local_bytes(Tensor{.name = "x", .shape = {10}}, Layout{}).error(),
            CompileError::graph("layout of tensor x lists no tiles"));
  // A shape of 2^40 elements must give an error rather than a truncated byte count.
  EXPECT_FALSE(local_bytes(Tensor{.name = "huge", .shape = {1ULL << 40}}, Layout{TensorId{}, {0}, {}, 16}).has_value());
}

// Builds a two-phase graph: x (input) -> y = gelu(x) [output], plus z = gelu(x) read by nothing.
Graph graph_with_unread_tensor() {
  Graph g;
  const TensorId x = g.input("x", {4, 4});
  const auto y = g.gelu("y", x);
  const auto z = g.gelu("z", x);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(y.has_value() && z.has_value());
  g.mark_output(*y);
  return g;
}

TEST(PlanMemory, UnreadTensorStillHoldsItsProducingPhase) {
  const Graph g = graph_with_unread_tensor();
  std::vector<Layout> layouts;
  for (const Tensor& t : g.tensors) layouts.push_back(Layout{t.id, {0}, Sharding::Rows, 16});
  std::vector<Phase> phases;
  // One compute phase per op in op order, so phase i runs op i.
  for (const Op& op : g.ops) phases.emplace_back(Phase::Compute{op.id, {}});
  const auto allocations = plan_memory(g, layouts, phases, CompilerOptions{});
  ASSERT_TRUE(allocations.has_value());
  // One allocation each for x, y and z, in tensor order.
  ASSERT_EQ(allocations->size(), 3U);
  const Allocation& z = (*allocations)[2];
  // z is produced by op 1, so it lives over [1, 2) even though nothing reads it.
  EXPECT_EQ(z.live_from, 1U);
  EXPECT_EQ(z.live_until, 2U);
  for (const Allocation& other : *allocations) {
    // Any region whose lifetime overlaps z's must not share any of z's bytes.
    if (&other == &z || !lifetimes_overlap(z.live_from, z.live_until, other.live_from, other.live_until)) continue;
    EXPECT_TRUE(z.address >= other.address + other.size || other.address >= z.address + z.size);
  }
}

TEST(PlanMemory, UnvalidatedInputsGiveValuesOrErrors) {
  Graph g = graph_with_unread_tensor();
  std::vector<Layout> layouts;
  for (const Tensor& t : g.tensors) layouts.push_back(Layout{t.id, {0}, Sharding::Rows, 16});
  std::vector<Phase> phases;
  for (const Op& op : g.ops) phases.emplace_back(Phase::Compute{op.id, {}});

  // Layouts follow tensor positions, whatever id a hand-made tensor claims.
  Graph renumbered = g;
  renumbered.tensors[0].id = TensorId{1000};
  const auto allocations = plan_memory(renumbered, layouts, phases, CompilerOptions{});
  ASSERT_TRUE(allocations.has_value()) << allocations.error();
  // The allocation carries the id the tensor claims, while its layout was found by position.
  EXPECT_EQ((*allocations)[0].tensor, TensorId{1000});

  // Layout 1 belongs to y, so the error names y.
  layouts[1].alignment = 0;
  EXPECT_EQ(plan_memory(g, layouts, phases, CompilerOptions{}).error(),
            CompileError::memory("alignment 0 allocating y"));
}

TEST(PlanMemory, StagingIsSharedWithinAPhaseAndRoundedTo16) {
  Graph g;
  const TensorId x = g.input("x", {10});
  const auto y = g.gelu("y", x);
  ASSERT_TRUE(y.has_value());
  g.mark_output(*y);
  // x is replicated on tiles 0 and 1, and y lives only on tile 0.
  const std::vector<Layout> layouts = {{x, {0, 1}, Sharding::Replicated, 16}, {*y, {0}, Sharding::Replicated, 16}};
  const std::vector<Phase> phases = {
      Phase::Exchange{{{0, 2, x, 40}, {1, 2, x, 40}}},
      Phase::Exchange{{{0, 2, x, 48}}},
      Phase::Compute{OpId{0}, {}},
  };
  const auto allocations = plan_memory(g, layouts, phases, CompilerOptions{});
  ASSERT_TRUE(allocations.has_value());
  std::vector<Allocation> staging;
  for (const Allocation& a : *allocations) {
    if (a.kind.is_staging()) staging.push_back(a);
  }
  // Phase 0 sends two 40-byte pieces of x to tile 2, yet it gets a single staging region. Each 40
  // is rounded up to 48.
  ASSERT_EQ(staging.size(), 2U);
  EXPECT_EQ(staging[0], (Allocation{x, 2, 0x50000, 48, 0, 1, AllocationKind::exchange_staging(0)}));
  // Both staging regions sit at 0x50000, because their lifetimes [0, 1) and [1, 2) do not overlap.
  EXPECT_EQ(staging[1], (Allocation{x, 2, 0x50000, 48, 1, 2, AllocationKind::exchange_staging(1)}));
}

}  // namespace
}  // namespace ovu
