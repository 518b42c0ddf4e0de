// Adversarial sizes that once cost far more than their input: many regions live together on one
// tile, and one exchange phase of many groups between the same two tiles. Both must grow
// linearly with the argument (2,500 to 20,000).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "ovu/compile.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"

namespace ovu {
namespace {

// `count` one-element inputs on one tile, every one a graph output, so all of them are live
// together for the whole program; one operation reads the first.
Graph tensors_live_together(std::uint64_t count) {
  Graph graph;
  for (std::uint64_t i = 0; i < count; ++i) graph.mark_output(graph.input(fmt::format("x{}", i), {1}));
  const auto y = graph.gelu("y", TensorId{0});
  if (y) graph.mark_output(*y);
  return graph;
}

void BM_CompileTensorsLiveTogetherOnOneTile(benchmark::State& state) {
  const Graph graph = tensors_live_together(static_cast<std::uint64_t>(state.range(0)));
  CompilerOptions options;
  options.tile_count = 1;
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto schedule = compile(graph, options);
    if (!schedule) {
      state.SkipWithError(to_string(schedule.error()).c_str());
      return;
    }
    allocations = schedule->allocations.size();
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompileTensorsLiveTogetherOnOneTile)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// `count` transfers of 4148 words (the most one transfer carries) of distinct tensors from tile 0
// to tile 1. Every group touches both tiles, so each needs a slot of its own after the one before;
// after about 126 slots the next slot's start lies beyond what one delay word can wait, and the
// phase fails on its cycle range ("plan offset range"), whatever the count. Built to fail there:
// the receive buffers all sit at the start of the window (more than one of this size does not fit
// it), which lowering never gets to question; the planning before the failure covers every group.
Schedule groups_between_two_tiles(std::uint64_t count) {
  constexpr std::uint32_t BYTES = 4148 * 4;
  Schedule schedule;
  schedule.tile_count = 2;
  std::vector<Transfer> transfers;
  transfers.reserve(count);
  for (std::uint64_t t = 0; t < count; ++t) {
    transfers.push_back(Transfer{0, 1, TensorId{t}, BYTES});
    schedule.allocations.push_back(Allocation{TensorId{t}, 0, 0x60000, BYTES, 0, 1, AllocationKind::home()});
    schedule.allocations.push_back(
        Allocation{TensorId{t}, 1, 0x50000, BYTES, 0, 1, AllocationKind::exchange_staging(0)});
  }
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  return schedule;
}

void BM_LowerGroupsBetweenTwoTilesUntilFailure(benchmark::State& state) {
  const Schedule schedule = groups_between_two_tiles(static_cast<std::uint64_t>(state.range(0)));
  const exchange::Topology topology = exchange::Topology::k770();
  const CompileError expected = exchange::ExchangeError::schedule("plan offset range");
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(topology);
    if (lowered || lowered.error() != expected) {
      const std::string message = lowered ? std::string("lowering succeeded") : to_string(lowered.error());
      state.SkipWithError(message.c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LowerGroupsBetweenTwoTilesUntilFailure)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace ovu
