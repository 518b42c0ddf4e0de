// Operators chained into one schedule on the whole card: the blocked MLP, and a chain of GEMMs
// appended over the distributed blocks the previous one left. Each is planned and lowered.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/mlp/mlp.hpp"

namespace ovu {
namespace {

constexpr std::uint16_t CARD_TILES = 1472;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool lower(benchmark::State& state, const Schedule& schedule) {
  const exchange::Topology topology = exchange::Topology::k770();
  const auto exchanges = schedule.lower_exchanges(topology);
  if (!exchanges) {
    state.SkipWithError("lowering failed");
    return false;
  }
  const auto programs = schedule.lower_tile_programs(*exchanges);
  if (!programs) {
    state.SkipWithError("lowering failed");
    return false;
  }
  benchmark::DoNotOptimize(programs->data());
  return true;
}

void count(benchmark::State& state, const Schedule& schedule) {
  state.counters["phases"] = static_cast<double>(schedule.phases.size());
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// 512 x 2048, 8 FP32 layers, row block from choose_gemm_row_block, 1472 tiles.
void BM_PlanAndLowerMlp(benchmark::State& state) {
  const BlockedMlpConfig config{.batch = 512,
                                .width = 2048,
                                .layers = 8,
                                .block_dimension = 64,
                                .inner_block_dimension = 64,
                                .row_block_dimension = choose_gemm_row_block(512, 64, 2048, 64, CARD_TILES).value_or(0),
                                .tile_count = CARD_TILES,
                                .data_base = 0xa0000,
                                .data_limit = 0xe8000,
                                .data_type = GemmDataType::f32()};
  Schedule last;
  for (auto _ : state) {
    Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
    if (!plan) {
      state.SkipWithError("planning failed");
      return;
    }
    if (!lower(state, plan->schedule)) return;
    last = std::move(plan->schedule);
  }
  count(state, last);
}
BENCHMARK(BM_PlanAndLowerMlp)->Unit(benchmark::kMillisecond);

// Four 2048 x 2048 x 2048 FP16 GEMMs, each appended over the output blocks of the one before; the
// first reads A16 blocks a parent schedule holds. Weights in the high data memory, activations below.
void BM_PlanAndLowerAppendedGemmChain(benchmark::State& state) {
  const std::uint16_t d = 2048;
  const GemmDataType type = GemmDataType::f16();
  const std::uint16_t row_block = choose_gemm_row_block_for(d, 64, d, 64, CARD_TILES, type).value_or(0);
  const BlockedGemmConfig config{.rows = d,
                                 .inner_dimension = d,
                                 .columns = d,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = row_block,
                                 .tile_count = CARD_TILES,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .data_type = type};
  Schedule last;
  for (auto _ : state) {
    // The first GEMM's input: the blocks of a plain blocked GEMM's output.
    Result<BlockedGemmPlan> first = plan_blocked_gemm(config);
    if (!first) {
      state.SkipWithError("planning failed");
      return;
    }
    Schedule schedule = std::move(first->schedule);
    std::vector<BlockPlacement> blocks = std::move(first->output);
    for (int link = 0; link < 4; ++link) {
      Result<AppendedBlockedGemm> appended = append_blocked_gemm_f16_with_a16_blocks(schedule, blocks, config);
      if (!appended) {
        state.SkipWithError("appending failed");
        return;
      }
      blocks = std::move(appended->output);
    }
    if (!lower(state, schedule)) return;
    last = std::move(schedule);
  }
  count(state, last);
}
BENCHMARK(BM_PlanAndLowerAppendedGemmChain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu
