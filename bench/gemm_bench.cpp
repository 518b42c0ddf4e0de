// The blocked GEMM on the whole card: planning alone, and planning plus lowering to tile
// programs, for FP32 squares with 64-column blocks and 32-deep inner blocks.
#include <benchmark/benchmark.h>

#include "card_workloads.hpp"

#include "ovu/exchange/topology.hpp"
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

}  // namespace
}  // namespace ovu
