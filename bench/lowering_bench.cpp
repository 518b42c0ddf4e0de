// Exchange lowering on full-card workloads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/testing/exchange_schedule.hpp"
#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/random.hpp"

namespace ovu {
namespace {

// Card size used both as each schedule's `tile_count` and as the upper bound when random tiles are
// drawn.
constexpr std::uint16_t CARD_TILES = 1472;

// 736 disjoint single-word transfers pairing every tile of the card: one slot.
Schedule all_tile_matching() {
  // Tile 2p sends 4 bytes of tensor p to tile 2p+1. For p = 0..735 this touches tiles 0 through
  // 1471 exactly once each; the last pair is p = 735, tiles 1470 to 1471.
  std::vector<Transfer> transfers;
  for (std::uint16_t p = 0; p < CARD_TILES / 2; ++p) {
    transfers.push_back(Transfer{static_cast<std::uint16_t>(2 * p), static_cast<std::uint16_t>(2 * p + 1), TensorId{p}, 4});
  }
  Schedule schedule = testing::exchange_schedule(transfers);
  // Assigned after the helper returns, so this is the tile count that gets lowered.
  schedule.tile_count = CARD_TILES;
  return schedule;
}

// `groups` multicasts of distinct tensors from random tiles to one to four random tiles, with a
// home region on each source and a receive buffer on each destination. Built directly, since
// the reference builder searches its allocation list for every transfer.
Schedule random_multicasts(std::size_t groups, std::uint64_t seed) {
  // A fixed seed makes every run build the same schedule.
  std::mt19937_64 rng(seed);
  Schedule schedule;
  schedule.tile_count = CARD_TILES;
  std::vector<Transfer> transfers;
  for (std::uint64_t tensor = 0; tensor < groups; ++tensor) {
    const auto source = static_cast<std::uint16_t>(uniform(rng, 0, CARD_TILES - 1));
    // Every size is a multiple of 4 bytes; a draw of 16, for example, gives 64 bytes.
    const auto bytes = static_cast<std::uint32_t>(4 * uniform(rng, 1, 64));
    const auto count = uniform(rng, 1, 4);
    schedule.allocations.push_back(Allocation{TensorId{tensor}, source, 0x62000, bytes, 0, 1, AllocationKind::home()});
    std::vector<std::uint16_t> destinations;
    // Rejection loop: a draw equal to the source, or to a tile already chosen, is discarded and
    // redrawn. Destinations are therefore distinct and never the source, and each group adds
    // exactly `count` transfers.
    while (destinations.size() < count) {
      const auto tile = static_cast<std::uint16_t>(uniform(rng, 0, CARD_TILES - 1));
      if (tile == source || std::ranges::find(destinations, tile) != destinations.end()) continue;
      destinations.push_back(tile);
      // Each accepted destination gets its transfer and a staging allocation of the same size at
      // 0x52000.
      transfers.push_back(Transfer{source, tile, TensorId{tensor}, bytes});
      schedule.allocations.push_back(
          Allocation{TensorId{tensor}, tile, 0x52000, bytes, 0, 1, AllocationKind::exchange_staging(0)});
    }
  }
  // All groups share one exchange phase.
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  return schedule;
}

void lower_exchanges(benchmark::State& state, const Schedule& schedule) {
  // The topology is built once, outside the timed loop, so only `lower_exchanges` is measured.
  const exchange::Topology topology = exchange::Topology::k770();
  std::size_t groups = 0;
  std::uint64_t horizon = 0;
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(topology);
    if (!lowered) {
      state.SkipWithError("lowering failed");
      return;
    }
    // These read the first epoch of the first lowered exchange and are overwritten on each
    // iteration, so the counters report the last run. `at` throws if the lowering produced no
    // exchange or no epoch.
    groups = lowered->at(0).epochs.at(0).groups.size();
    horizon = lowered->at(0).cost.estimated_cycles;
    benchmark::DoNotOptimize(lowered);
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["horizon"] = static_cast<double>(horizon);
}

void BM_LowerExchangesAllTileMatching(benchmark::State& state) {
  // The workload is built before the timed loop in `lower_exchanges` starts.
  const Schedule schedule = all_tile_matching();
  lower_exchanges(state, schedule);
}
BENCHMARK(BM_LowerExchangesAllTileMatching)->Unit(benchmark::kMillisecond);

void BM_LowerExchangesRandomMulticasts(benchmark::State& state) {
  // `range(0)` is the group count (5000 as registered), and the seed is fixed.
  const Schedule schedule = random_multicasts(static_cast<std::size_t>(state.range(0)), 0x0BADC0FFEE);
  lower_exchanges(state, schedule);
}
BENCHMARK(BM_LowerExchangesRandomMulticasts)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu

namespace {

// Per-tile programs of the compiled default encoder (64 tiles, 17 phases).
void BM_LowerTilePrograms_DefaultEncoder(benchmark::State& state) {
  const auto graph = ovu::encoder_graph(ovu::EncoderConfig{});
  // `compile` runs only when the graph was built. The single check below then stops the benchmark
  // before any lowering.
  const auto schedule = graph ? ovu::compile(*graph, ovu::CompilerOptions{}) : ovu::Result<ovu::Schedule>{};
  if (!schedule) {
    state.SkipWithError("compile failed");
    return;
  }
  const ovu::exchange::Topology topology = ovu::exchange::Topology::k770();
  for (auto _ : state) {
    // Compilation happens once above; each iteration times only the per-tile lowering.
    auto programs = schedule->lower_tile_programs(topology);
    benchmark::DoNotOptimize(programs);
  }
}
BENCHMARK(BM_LowerTilePrograms_DefaultEncoder)->Unit(benchmark::kMicrosecond);

}  // namespace
