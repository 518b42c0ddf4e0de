// The host reference: the scaled encoder layer and one large product.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ovu/encoder/reference.hpp"

namespace {

// The range argument is the worker thread cap: 1 for one core, 0 for every hardware thread.
unsigned threads_of(const benchmark::State& state) { return static_cast<unsigned>(state.range(0)); }

// Sequence 512, hidden 1024, 16 heads, feed-forward 4096, on the input `ovu encoder` uses.
void BM_ReferenceScaledEncoder(benchmark::State& state) {
  const ovu::EncoderConfig config{.sequence = 512, .hidden = 1024, .heads = 16, .feed_forward = 4096};
  const auto weights = ovu::EncoderWeights::deterministic(config);
  if (!weights) {
    state.SkipWithError("weights failed");
    return;
  }
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 32) - 9.0F) / 16.0F;
  for (auto _ : state) {
    auto output = ovu::encoder_reference(config, input, *weights, threads_of(state));
    if (!output) {
      state.SkipWithError("reference failed");
      return;
    }
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_ReferenceScaledEncoder)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// reference::matmul at 512 x 1024 x 4096, with its rate in GFLOP/s (a multiply and an add each).
void BM_ReferenceMatmul(benchmark::State& state) {
  constexpr std::uint64_t ROWS = 512;
  constexpr std::uint64_t INNER = 1024;
  constexpr std::uint64_t COLUMNS = 4096;
  std::vector<float> left(ROWS * INNER);
  std::vector<float> right(INNER * COLUMNS);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = static_cast<float>(static_cast<int>(i % 13) - 6) / 8.0F;
  for (std::size_t i = 0; i < right.size(); ++i) right[i] = static_cast<float>(static_cast<int>(i % 11) - 5) / 4.0F;
  for (auto _ : state) {
    auto output = ovu::reference::matmul(left, right, ROWS, INNER, COLUMNS, threads_of(state));
    if (!output) {
      state.SkipWithError("matmul failed");
      return;
    }
    benchmark::DoNotOptimize(output);
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * ROWS * INNER * COLUMNS * static_cast<double>(state.iterations()) / 1e9,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceMatmul)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
