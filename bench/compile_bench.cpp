// Graph compilation of the default and a scaled encoder layer.
#include <benchmark/benchmark.h>

#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"

namespace {

void compile_encoder(benchmark::State& state, const ovu::EncoderConfig& config, std::uint16_t tiles) {
  const auto graph = ovu::encoder_graph(config);
  if (!graph) {
    state.SkipWithError("encoder graph failed");
    return;
  }
  ovu::CompilerOptions options;
  options.tile_count = tiles;
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto schedule = ovu::compile(*graph, options);
    if (!schedule) {
      state.SkipWithError("compile failed");
      return;
    }
    allocations = schedule->allocations.size();
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_CompileDefaultEncoder(benchmark::State& state) { compile_encoder(state, ovu::EncoderConfig{}, 64); }
BENCHMARK(BM_CompileDefaultEncoder)->Unit(benchmark::kMicrosecond);

// Sequence 512, hidden 1024, feed-forward 4096 on the whole card; the range argument scales the
// sequence so the growth with allocations is visible.
void BM_CompileScaledEncoder(benchmark::State& state) {
  const ovu::EncoderConfig config{.sequence = static_cast<std::uint64_t>(state.range(0)), .hidden = 1024, .heads = 16,
                                  .feed_forward = 4096};
  compile_encoder(state, config, 1472);
}
BENCHMARK(BM_CompileScaledEncoder)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
