// One whole encoder layer (sequence 512, hidden 1024, 16 heads, feed-forward 4096, FP16) composed
// from the planners on the 1472-tile card: planned, then planned and lowered to tile programs.
// Run alone (--benchmark_filter=EncoderLayer) for a peak RSS of the layer by itself.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "ovu/exchange/topology.hpp"
#include "ovu/layer/encoder_layer.hpp"
#include "ovu/lowering/tile_program.hpp"

namespace ovu {
namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void count(benchmark::State& state, const Schedule& schedule) {
  std::size_t commands = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) commands += compute->commands.size();
  }
  state.counters["phases"] = static_cast<double>(schedule.phases.size());
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_PlanEncoderLayer(benchmark::State& state) {
  Schedule last;
  for (auto _ : state) {
    Result<EncoderLayerPlan> plan = plan_encoder_layer(EncoderLayerConfig{});
    if (!plan) {
      state.SkipWithError("planning failed");
      return;
    }
    last = std::move(plan->schedule);
  }
  count(state, last);
}
BENCHMARK(BM_PlanEncoderLayer)->Unit(benchmark::kMillisecond);

void BM_PlanAndLowerEncoderLayer(benchmark::State& state) {
  const exchange::Topology topology = exchange::Topology::k770();
  Schedule last;
  for (auto _ : state) {
    Result<EncoderLayerPlan> plan = plan_encoder_layer(EncoderLayerConfig{});
    if (!plan) {
      state.SkipWithError("planning failed");
      return;
    }
    const auto programs = plan->schedule.lower_tile_programs(topology);
    if (!programs) {
      state.SkipWithError("lowering failed");
      return;
    }
    benchmark::DoNotOptimize(programs->data());
    last = std::move(plan->schedule);
  }
  count(state, last);
}
BENCHMARK(BM_PlanAndLowerEncoderLayer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu
