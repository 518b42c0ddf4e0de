// Views of the scaled encoder (sequence 512, hidden 1024, 16 heads, feed-forward 4096, 1472
// tiles): live SRAM per tile, the timeline trace and the SRAM map page.
#include <benchmark/benchmark.h>

#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/inspect/live_sram.hpp"
#include "ovu/inspect/sram_map.hpp"
#include "ovu/inspect/trace.hpp"

namespace ovu {
namespace {

// Holds the graph, its compiled schedule and both lowerings together, so the view benchmarks below
// time only the views; the graph stays because the trace and map take their names from it.
struct ScaledEncoder {
  Graph graph;
  Schedule schedule;
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
};

// Compiled and lowered once for all benchmarks of this file.
const ScaledEncoder& scaled_encoder() {
  // The lambda runs only on the first call, so compiling and lowering the layer stays outside
  // every timed loop, though it does fall into the setup of whichever benchmark here runs first.
  static const ScaledEncoder encoder = [] {
    ScaledEncoder e;
    e.graph = *encoder_graph(EncoderConfig{.sequence = 512, .hidden = 1024, .heads = 16, .feed_forward = 4096});
    CompilerOptions options;
    options.tile_count = 1472;
    e.schedule = *compile(e.graph, options);
    e.exchanges = *e.schedule.lower_exchanges(exchange::Topology::k770());
    // Tile programs are lowered here from the topology, not from the exchanges just lowered above;
    // both results are kept because the timeline trace reads them side by side.
    e.programs = *e.schedule.lower_tile_programs(exchange::Topology::k770());
    return e;
  }();
  return encoder;
}

void BM_LiveSramScaledEncoder(benchmark::State& state) {
  const ScaledEncoder& e = scaled_encoder();
  // The allocation count is reported as the scale of the work, since the live SRAM view is built
  // from the schedule's allocations alone.
  for (auto _ : state) benchmark::DoNotOptimize(inspect::live_sram(e.schedule));
  state.counters["allocations"] = static_cast<double>(e.schedule.allocations.size());
}
BENCHMARK(BM_LiveSramScaledEncoder)->Unit(benchmark::kMillisecond);

void BM_TimelineTraceScaledEncoder(benchmark::State& state) {
  const ScaledEncoder& e = scaled_encoder();
  inspect::TraceOptions options;
  // Names are built once, outside the loop, so the timed part covers only writing the trace.
  options.names = inspect::PlanNames::from_graph(e.graph);
  const exchange::Topology card = exchange::Topology::k770();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto trace = inspect::timeline_trace(e.schedule, e.exchanges, e.programs, card, options);
    // A failed trace does not skip the benchmark; it shows up as a trace size of zero bytes.
    bytes = trace ? trace->json.size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["trace_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TimelineTraceScaledEncoder)->Unit(benchmark::kMillisecond);

void BM_SramMapScaledEncoder(benchmark::State& state) {
  const ScaledEncoder& e = scaled_encoder();
  inspect::MapOptions options;
  options.names = inspect::PlanNames::from_graph(e.graph);
  const exchange::Topology card = exchange::Topology::k770();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The map reads only the schedule and the topology, not the lowered programs; as with the
    // trace, a failure shows up as zero page bytes.
    const auto page = inspect::sram_map_html(e.schedule, card, options);
    bytes = page ? page->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SramMapScaledEncoder)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu
