// The card simulator on the whole card: the 4096-cube FP32 GEMM (64-column blocks, 32-deep inner
// blocks, automatic row block, window 0xa0000..0xe8000) run from its lowered programs, against
// reference::matmul on the same sizes in the same process.
#include <benchmark/benchmark.h>

#include "card_workloads.hpp"

#include "ovu/encoder/reference.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/sim/data.hpp"
#include "ovu/sim/run.hpp"

namespace ovu {
namespace {

using bench::CARD_TILES;
using bench::card_square;
using bench::peak_rss_mib;

// Plans and lowers outside the timed loop; each iteration runs the programs on the card (the
// inputs stay in place, so every iteration computes the same product).
void BM_SimulateBlockedGemm(benchmark::State& state) {
  const auto d = static_cast<std::uint16_t>(state.range(0));
  const BlockedGemmConfig config = card_square(d);
  const auto plan = plan_blocked_gemm(config);
  const exchange::Topology topology = exchange::Topology::k770();
  const auto programs = plan ? plan->schedule.lower_tile_programs(topology) : Result<std::vector<LoweredTileProgram>>{};
  auto card = sim::Card::create(CARD_TILES);
  if (!plan || !programs || !card) {
    state.SkipWithError("planning or lowering failed");
    return;
  }
  const sim::Matrix left = sim::seeded_matrix(d, d, 1, sim::ElementFormat::F32);
  const sim::Matrix right = sim::seeded_matrix(d, d, 2, sim::ElementFormat::F32);
  if (!sim::write_blocks(*card, left, plan->left, sim::A8_F32) || !sim::write_blocks(*card, right, plan->right, sim::ROW_MAJOR_F32)) {
    state.SkipWithError("inputs do not fit");
    return;
  }
  sim::RunTimings timings;
  sim::RunReport report;
  for (auto _ : state) {
    auto ran = sim::run(*card, plan->schedule, *programs, topology, sim::RunSettings{.threads = 0, .timings = &timings});
    if (!ran) {
      state.SkipWithError(sim::to_string(ran.error()).c_str());
      return;
    }
    report = std::move(*ran);
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double multiply_adds = static_cast<double>(report.f32_multiply_adds);
  state.counters["compute_gmac_per_s"] = multiply_adds * iterations / timings.compute_seconds / 1e9;
  state.counters["exchange_gb_per_s"] =
      static_cast<double>(report.payload_bytes) * iterations / timings.exchange_seconds / 1e9;
  state.counters["exchange_s"] = timings.exchange_seconds / iterations;
  state.counters["compute_s"] = timings.compute_seconds / iterations;
  state.counters["payload_mb"] = static_cast<double>(report.payload_bytes) / 1e6;
  state.counters["modeled_cycles"] = static_cast<double>(report.total_cycles);
  state.counters["utilisation_pct"] = 100.0 * report.utilisation;
  state.counters["card_touched_mib"] = static_cast<double>(card->touched_bytes()) / 1048576.0;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  const auto got = sim::read_blocks(*card, plan->output, sim::ROW_MAJOR_F32, d, d);
  const auto expected = reference::matmul(left.values, right.values, d, d, d);
  if (!got || !expected || !sim::compare_bits(*got, sim::Matrix{d, d, *expected}).bits_equal) {
    state.SkipWithError("the simulated product differs from reference::matmul");
  }
}
BENCHMARK(BM_SimulateBlockedGemm)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// reference::matmul of the same sizes, on one thread and on every core.
void BM_ReferenceMatmulCube(benchmark::State& state) {
  const auto d = static_cast<std::uint64_t>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  const sim::Matrix left = sim::seeded_matrix(d, d, 1, sim::ElementFormat::F32);
  const sim::Matrix right = sim::seeded_matrix(d, d, 2, sim::ElementFormat::F32);
  for (auto _ : state) {
    auto product = reference::matmul(left.values, right.values, d, d, d, threads);
    benchmark::DoNotOptimize(product);
  }
  state.counters["gmac_per_s"] = benchmark::Counter(static_cast<double>(d * d * d) / 1e9,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReferenceMatmulCube)->Args({4096, 1})->Args({4096, 0})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace ovu
