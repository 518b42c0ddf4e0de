#include "memory/tile_occupancy.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "ovu/compile.hpp"
#include "ovu/memory/plan.hpp"
#include "ovu/random.hpp"

namespace ovu::memory {
namespace {

// The first-fit scan kept literal as the definition: start at the aligned arena base; while a
// region on the tile overlaps the candidate in time and bytes, jump to the end of the first
// such region in placement order, rounded up; an end that leaves 32 bits is an overflow.
Result<std::optional<std::uint32_t>> literal_first_fit(const std::vector<Allocation>& placed,
                                                       const std::vector<MemoryArena>& arenas, std::uint32_t size,
                                                       std::uint32_t alignment, std::uint64_t live_from,
                                                       std::uint64_t live_until) {
  for (const MemoryArena& arena : arenas) {
    std::optional<std::uint32_t> candidate = align_u32(arena.base, alignment);
    while (candidate && *candidate < arena.limit) {
      const std::uint64_t end = static_cast<std::uint64_t>(*candidate) + size;
      if (end > 0xFFFFFFFFU) return memory_error("address overflow");
      if (end > arena.limit) break;
      const Allocation* conflict = nullptr;
      for (const Allocation& a : placed) {
        if (lifetimes_overlap(live_from, live_until, a.live_from, a.live_until) &&
            *candidate < static_cast<std::uint64_t>(a.address) + a.size && a.address < end) {
          conflict = &a;
          break;
        }
      }
      if (conflict == nullptr) return candidate;
      const std::uint64_t conflict_end = static_cast<std::uint64_t>(conflict->address) + conflict->size;
      candidate = conflict_end > 0xFFFFFFFFU ? std::nullopt
                                             : align_u32(static_cast<std::uint32_t>(conflict_end), alignment);
    }
  }
  return std::optional<std::uint32_t>{};
}

Result<std::optional<std::uint32_t>> indexed_first_fit(const TileOccupancy& occupancy,
                                                       const std::vector<MemoryArena>& arenas, std::uint32_t size,
                                                       std::uint32_t alignment, std::uint64_t live_from,
                                                       std::uint64_t live_until) {
  for (const MemoryArena& arena : arenas) {
    auto address = occupancy.lowest_fit(arena, size, alignment, live_from, live_until);
    if (!address || *address) return address;
  }
  return std::optional<std::uint32_t>{};
}

TEST(TileOccupancy, IndexedFirstFitMatchesTheLiteralScanOnRandomRequests) {
  std::mt19937_64 rng(0xA110CA7E);
  // Small windows so that regions crowd, collide and reuse dead storage; one window at the top
  // of the address space so that the overflow path is taken too.
  const std::vector<std::vector<MemoryArena>> arena_sets = {
      {{0x1000, 0x1400}},
      {{0x1000, 0x1100}, {0x2000, 0x2400}},
      {{0xFFFFFE00U, 0xFFFFFFFFU}, {0x100, 0x300}},
      {{0x40, 0x41}, {0x1003, 0x1200}},
  };
  const std::uint32_t alignments[] = {1, 2, 4, 16, 32, 24};
  for (int trial = 0; trial < 300; ++trial) {
    const auto& arenas = arena_sets[uniform(rng, 0, arena_sets.size() - 1)];
    std::vector<Allocation> placed;
    TileOccupancy occupancy;
    AllocationsByTile by_tile;
    std::vector<Allocation> through_public;
    const auto requests = uniform(rng, 1, 60);
    for (std::uint64_t r = 0; r < requests; ++r) {
      // Mostly ordinary sizes; now and then empty or huge ones.
      const auto pick = uniform(rng, 0, 19);
      const auto size = static_cast<std::uint32_t>(pick == 0 ? 0 : pick == 1 ? uniform(rng, 0x100, 0x400)
                                                                                : uniform(rng, 1, 0x60));
      const std::uint32_t alignment = alignments[uniform(rng, 0, 5)];
      std::uint64_t from = uniform(rng, 0, 8);
      std::uint64_t until = uniform(rng, 0, 9) == 0 ? RESIDENT : uniform(rng, 0, 10);
      if (uniform(rng, 0, 9) == 0) until = from;  // an empty lifetime now and then
      const auto expected = literal_first_fit(placed, arenas, size, alignment, from, until);
      ASSERT_EQ(indexed_first_fit(occupancy, arenas, size, alignment, from, until), expected)
          << "trial " << trial << " request " << r;
      const Status status = allocate_region(through_public, by_tile, TensorId{r}, 3, size, from, until, alignment,
                                            AllocationKind::home(), arenas, "t");
      ASSERT_EQ(status.has_value(), expected.has_value() && expected->has_value()) << "trial " << trial;
      if (status) {
        ASSERT_EQ(through_public.back().address, **expected);
        const Allocation allocation{TensorId{r}, 3, **expected, size, from, until, AllocationKind::home()};
        placed.push_back(allocation);
        occupancy.add(allocation);
      }
    }
    EXPECT_EQ(occupancy.placed(), placed);
  }
}

// Replays every allocation of a compiled schedule, in order, through the literal scan: the
// memory plan must have put each one where the scan does.
void expect_plan_matches_literal_scan(const Schedule& schedule, const CompilerOptions& options) {
  std::map<std::uint16_t, std::vector<Allocation>> placed;
  for (const Allocation& a : schedule.allocations) {
    const bool staging = a.kind.staging_phase().has_value();
    const std::vector<MemoryArena> window = {{options.exchange_base, options.exchange_limit}};
    const std::uint32_t alignment = staging ? 16 : schedule.layouts[a.tensor.value].alignment;
    const auto expected =
        literal_first_fit(placed[a.tile], staging ? window : options.data_arenas, a.size, alignment, a.live_from,
                          a.live_until);
    ASSERT_TRUE(expected.has_value() && expected->has_value()) << a;
    EXPECT_EQ(a.address, **expected) << a;
    placed[a.tile].push_back(a);
  }
}

TEST(TileOccupancy, CompiledMemoryPlansMatchTheLiteralScanOnRandomGraphs) {
  std::mt19937_64 rng(0x9E3779B9);
  for (int trial = 0; trial < 60; ++trial) {
    // A chain of elementwise and product operations over inputs of random sizes, so that
    // lifetimes start and end all over the program and storage is reused.
    Graph g;
    std::vector<TensorId> live = {g.input("x0", {uniform(rng, 1, 40), 8})};
    const auto steps = uniform(rng, 1, 12);
    for (std::uint64_t s = 0; s < steps; ++s) {
      const TensorId last = live.back();
      const std::uint64_t rows = g.tensors[last.value].shape[0];
      const std::string name = fmt::format("t{}", s);
      Result<TensorId> next = std::unexpected(CompileError::graph("unset"));
      switch (uniform(rng, 0, 3)) {
        case 0: next = g.gelu(name, last); break;
        case 1: next = g.add(name, last, live[uniform(rng, 0, live.size() - 1)]); break;
        case 2: next = g.matmul(name, last, g.weight(fmt::format("w{}", s), {8, 8})); break;
        default: next = g.layer_norm(name, last, 1e-5F); break;
      }
      if (!next) {  // an add of two different shapes: use a fresh input instead
        next = g.add(name, last, g.input(fmt::format("x{}", s + 1), {rows, 8}));
      }
      ASSERT_TRUE(next.has_value()) << next.error();
      live.push_back(*next);
    }
    g.mark_output(live.back());
    CompilerOptions options;
    options.tile_count = static_cast<std::uint16_t>(uniform(rng, 1, 4));
    options.data_arenas = {{0x58000, 0x58000 + static_cast<std::uint32_t>(uniform(rng, 2, 16)) * 0x100},
                           {0x60000, 0x70000}};
    const auto schedule = compile(g, options);
    if (!schedule) continue;  // shares that are not whole words, for instance
    expect_plan_matches_literal_scan(*schedule, options);
  }
}

TEST(TileOccupancy, ManyRegionsLiveTogetherStackInPlacementOrder) {
  TileOccupancy occupancy;
  const MemoryArena arena{0x1000, 0x100000};
  for (std::uint32_t i = 0; i < 5000; ++i) {
    const auto address = occupancy.lowest_fit(arena, 16, 16, 0, RESIDENT);
    ASSERT_TRUE(address.has_value() && address->has_value());
    ASSERT_EQ(**address, 0x1000 + 16 * i);
    occupancy.add(Allocation{TensorId{i}, 0, **address, 16, 0, RESIDENT, AllocationKind::home()});
  }
}

}  // namespace
}  // namespace ovu::memory
