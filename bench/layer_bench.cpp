// One whole encoder layer (sequence 512, hidden 1024, 16 heads, feed-forward 4096, FP16) composed
// from the planners on the 1472-tile card: planned, then planned and lowered to tile programs, then
// simulated. Run alone (--benchmark_filter=EncoderLayer) for a peak RSS of the layer by itself.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/layer/encoder_layer.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/runs/encoder_layer.hpp"
#include "ovu/sim/data.hpp"

namespace ovu {
namespace {

// ru_maxrss is the process's high-water mark, so it also holds whatever earlier benchmarks in the
// same process used; that is why the layer is best run alone.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Called after the timed loop on the last iteration's schedule, so counting commands over every
// compute phase adds nothing to the measured time.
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
  // Only the final iteration's schedule is kept, moved out of the plan so it is not copied; the
  // previous one is freed inside the timed loop.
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
    // This overload lowers from the topology directly; passing the vector's data pointer to
    // DoNotOptimize keeps the lowering from being dropped.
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

// The standard layer simulated (lowering included, the host evaluation left out): its modeled
// device time, utilisation and how the time splits over the layer's parts. Process CPU time counts
// every simulator thread.
void BM_SimulateEncoderLayer(benchmark::State& state) {
  // All setup stays outside the loop: the plan, deterministic weights whose sizes match the plan's
  // config, one layer's values and a seeded FP16 input, so only the run itself is timed.
  const EncoderLayerConfig config{};
  Result<EncoderLayerPlan> plan = plan_encoder_layer(config);
  const Result<EncoderWeights> weights = EncoderWeights::deterministic(
      {.sequence = config.sequence_length, .hidden = config.hidden_size, .heads = config.attention_heads,
       .feed_forward = config.feed_forward_size});
  if (!plan || !weights) {
    state.SkipWithError("planning failed");
    return;
  }
  const std::vector<runs::EncoderLayerValues> layers{runs::plain_layer_values(*weights, config.hidden_size)};
  const sim::Matrix input = sim::seeded_matrix(config.sequence_length, config.hidden_size, 1, sim::ElementFormat::F16);
  runs::EncoderRunOptions options;
  // Turning off host evaluation keeps the host-side computation out of the measured time.
  options.host_evaluation = false;
  const exchange::Topology topology = exchange::Topology::k770();
  sim::RunReport report;
  double simulated = 0;
  for (auto _ : state) {
    auto ran = runs::run_encoder_layers(*plan, config, input, layers, topology, options);
    if (!ran) {
      state.SkipWithError("the run failed");
      return;
    }
    // Each iteration overwrites these, so the counters report the last run; with one iteration,
    // that is the only run.
    simulated = ran->simulation_seconds;
    report = std::move(ran->report);
  }
  state.counters["simulate_s"] = simulated;
  state.counters["modeled_cycles"] = static_cast<double>(report.total_cycles);
  state.counters["exchange_cycles"] = static_cast<double>(report.exchange_cycles);
  state.counters["compute_cycles"] = static_cast<double>(report.compute_cycles);
  state.counters["utilisation_pct"] = 100.0 * report.utilisation;
  // Each part of the layer becomes its own counter, named after the part with a "_cycles" suffix.
  for (const runs::LayerTimePart& part : runs::split_layer_time(*plan, report)) {
    state.counters[part.part + "_cycles"] = static_cast<double>(part.cycles);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
// Process CPU time adds up every simulator thread, and real time makes wall-clock time the
// reported figure; one iteration, because a single run is measured in seconds.
BENCHMARK(BM_SimulateEncoderLayer)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace ovu
