// Region allocators on a crowded tile, and occupancy lists for a full card.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ovu/memory/allocators.hpp"

namespace {

using namespace ovu;

constexpr std::uint32_t BASE = 0x1000;
constexpr std::uint32_t LIMIT = 0xE8000;
constexpr std::size_t CROWDED = 10'000;

// 16-byte regions at a 32-byte stride, in shuffled order: every hole is too small for a 32-byte
// request, so a `Low` search walks the whole tile before it finds room above the last region.
std::vector<Allocation> crowded_tile() {
  std::vector<Allocation> allocations;
  allocations.reserve(CROWDED);
  for (std::size_t i = 0; i < CROWDED; ++i) {
    allocations.push_back({.tensor = TensorId{i},
                           .tile = 0,
                           .address = static_cast<std::uint32_t>(BASE + 32 * i),
                           .size = 16,
                           .live_from = i % 4,
                           .live_until = RESIDENT,
                           .kind = AllocationKind::home()});
  }
  std::mt19937_64 rng(7);
  for (std::size_t i = allocations.size() - 1; i > 0; --i) std::swap(allocations[i], allocations[rng() % (i + 1)]);
  return allocations;
}

OccupancyList crowded_list() {
  OccupancyList occupied;
  occupied.reserve(CROWDED + 1);
  for (std::size_t i = 0; i < CROWDED; ++i) {
    const auto start = static_cast<std::uint32_t>(BASE + 32 * i);
    occupied.push_back({start, start + 16});
  }
  return occupied;
}

MemoryPlacement placement_of(const benchmark::State& state) {
  return state.range(0) == 0 ? MemoryPlacement::Low : MemoryPlacement::High;
}

void BM_FindFreeRegion(benchmark::State& state) {
  const std::vector<Allocation> allocations = crowded_tile();
  const MemoryConstraint constraint{.base = BASE, .limit = LIMIT, .alignment = 32, .placement = placement_of(state)};
  for (auto _ : state) benchmark::DoNotOptimize(find_free_region(allocations, 0, 32, 4, 5, constraint));
}
BENCHMARK(BM_FindFreeRegion)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FindFreeRegionInArenas(benchmark::State& state) {
  const std::vector<Allocation> allocations = crowded_tile();
  const std::vector<MemoryArena> arenas = {{.base = BASE, .limit = 0x80000}, {.base = 0x88000, .limit = LIMIT}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(find_free_region_in_arenas(allocations, 0, 32, 4, 5, arenas, 32, placement_of(state)));
  }
}
BENCHMARK(BM_FindFreeRegionInArenas)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Each iteration allocates and then removes the new interval again, so the list keeps its
// 10,000 entries; the removal (one more shift of the list) is included in the time.
void BM_AllocateFromOccupied(benchmark::State& state) {
  OccupancyList occupied = crowded_list();
  const MemoryConstraint constraint{.base = BASE, .limit = LIMIT, .alignment = 32, .placement = placement_of(state)};
  for (auto _ : state) {
    const Result<std::uint32_t> address = allocate_from_occupied(occupied, 32, constraint);
    benchmark::DoNotOptimize(address);
    std::erase(occupied, OccupiedInterval{*address, *address + 32});
  }
}
BENCHMARK(BM_AllocateFromOccupied)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AllocateFromOccupiedArenas(benchmark::State& state) {
  OccupancyList occupied = crowded_list();
  const std::vector<MemoryArena> arenas = {{.base = BASE, .limit = 0x80000}, {.base = 0x88000, .limit = LIMIT}};
  for (auto _ : state) {
    const Result<std::uint32_t> address = allocate_from_occupied_arenas(occupied, 32, arenas, 32, placement_of(state));
    benchmark::DoNotOptimize(address);
    std::erase(occupied, OccupiedInterval{*address, *address + 32});
  }
}
BENCHMARK(BM_AllocateFromOccupiedArenas)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One million allocations spread over a full card of 1472 tiles, in no particular order.
void BM_OccupiedIntervalsByTile(benchmark::State& state) {
  constexpr std::uint16_t TILES = 1472;
  std::mt19937_64 rng(11);
  std::vector<Allocation> allocations(1'000'000);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const std::uint64_t live_from = rng() % 64;
    allocations[i] = {.tensor = TensorId{i},
                      .tile = static_cast<std::uint16_t>(rng() % TILES),
                      .address = static_cast<std::uint32_t>(0x50000 + (rng() % 0x9000) * 16),
                      .size = static_cast<std::uint32_t>(16 + (rng() % 64) * 16),
                      .live_from = live_from,
                      .live_until = live_from + 1 + rng() % 8,
                      .kind = AllocationKind::home()};
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(occupied_intervals_by_tile(allocations, TILES, 0, RESIDENT, 0x50000, LIMIT));
  }
}
BENCHMARK(BM_OccupiedIntervalsByTile)->Unit(benchmark::kMillisecond);

}  // namespace
