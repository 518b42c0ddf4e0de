// The blocked GEMM on the whole card: planning alone, and planning plus lowering to tile
// programs, for FP32 squares with 64-column blocks and 32-deep inner blocks; and the tile rotation
// of an appended GEMM on up to 65535 tiles.
#include <benchmark/benchmark.h>

#include "card_workloads.hpp"

#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"

namespace ovu {
namespace {

using bench::CARD_TILES;
using bench::card_square;
using bench::peak_rss_mib;

void count_plan(benchmark::State& state, const Schedule& schedule) {
  std::size_t transfers = 0;
  std::size_t commands = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) transfers += exchange->transfers.size();
    if (const auto* compute = phase.compute()) commands += compute->commands.size();
  }
  state.counters["phases"] = static_cast<double>(schedule.phases.size());
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["commands"] = static_cast<double>(commands);
  state.SetComplexityN(static_cast<benchmark::IterationCount>(schedule.allocations.size()));
}

void BM_PlanBlockedGemm(benchmark::State& state) {
  const BlockedGemmConfig config = card_square(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
    if (!plan) {
      state.SkipWithError("planning failed");
      return;
    }
    benchmark::DoNotOptimize(plan->schedule.allocations.data());
  }
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  count_plan(state, plan->schedule);
}
BENCHMARK(BM_PlanBlockedGemm)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Plan, then lower the exchanges and the tile programs: what `ovu gemm --lower` does.
void BM_PlanAndLowerBlockedGemm(benchmark::State& state) {
  const BlockedGemmConfig config = card_square(static_cast<std::uint16_t>(state.range(0)));
  const exchange::Topology topology = exchange::Topology::k770();
  std::size_t programs = 0;
  for (auto _ : state) {
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
    if (!plan) {
      state.SkipWithError("planning failed");
      return;
    }
    Result<std::vector<LoweredExchangePhase>> exchanges = plan->schedule.lower_exchanges(topology);
    if (!exchanges) {
      state.SkipWithError("lowering failed");
      return;
    }
    Result<std::vector<LoweredTileProgram>> tiles = plan->schedule.lower_tile_programs(*exchanges);
    if (!tiles) {
      state.SkipWithError("lowering failed");
      return;
    }
    programs = tiles->size();
    benchmark::DoNotOptimize(exchanges->data());
  }
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  count_plan(state, plan->schedule);
  state.counters["tile_programs"] = static_cast<double>(programs);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_PlanAndLowerBlockedGemm)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The tile rotation of an appended GEMM: a small weight matrix over a parent holding one resident
// block on every tile, for growing tile counts. Its cost grows with the tile count times the
// runs of equal weight bytes per tile (at most three for a GEMM's weights).
void BM_AppendedGemmRotation(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  Schedule parent;
  parent.tile_count = tiles;
  for (std::uint16_t t = 0; t < tiles; ++t) {
    parent.allocations.push_back(Allocation{TensorId{t}, t, 0xa0000, static_cast<std::uint32_t>(32 * (1 + t % 7)), 0,
                                            RESIDENT, AllocationKind::home()});
  }
  std::vector<BlockPlacement> weights;
  for (std::uint16_t i = 0; i < 24; ++i) {
    weights.push_back(BlockPlacement{.tensor = TensorId{i}, .tile = static_cast<std::uint16_t>(i % tiles), .rows = 16,
                                     .columns = 64});
  }
  const std::vector<MemoryArena> arenas = {{0xa0000, 0xe8000}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(choose_resident_tile_rotation_in_arenas(parent, weights, 2, arenas));
  }
  state.SetComplexityN(tiles);
}
BENCHMARK(BM_AppendedGemmRotation)
    ->Arg(1472)
    ->Arg(16384)
    ->Arg(65535)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace ovu
