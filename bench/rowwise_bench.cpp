// Row-wise operators on a full card: a layer norm over 4096 rows x 1024 columns on 1472 tiles,
// appended to a schedule that already holds 100,000 allocations, planned alone and then lowered.
#include <benchmark/benchmark.h>

#include <bit>
#include <vector>

#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/rowwise/layer_norm.hpp"
#include "ovu/testing/verified.hpp"

namespace {

using namespace ovu;

constexpr std::uint16_t TILES = 1472;
constexpr std::uint16_t ROWS = 4096;
constexpr std::uint16_t COLUMNS = 1024;
constexpr std::uint16_t ROWS_PER_SHARD = 3;  // the fewest that fit 4096 rows on 1472 tiles
constexpr std::size_t ALLOCATIONS = 100'000;
constexpr std::uint32_t DATA_BASE = 0xa0000;
constexpr std::uint32_t DATA_LIMIT = 0xe8000;
const AppendAffineLayerNormConfig WINDOW{
    .data_base = DATA_BASE, .data_limit = DATA_LIMIT, .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6F)};

struct Workload {
  Schedule schedule;
  std::vector<RowShardPlacement> input;
};

// The activations, shard s resident at the window's base on tile s, then other data until the
// schedule holds 100,000 allocations: on every tile alternately scratch regions that died after
// phase 0 (directly above the shard, where the outputs will reuse them) and resident weights
// higher up.
Workload full_card() {
  Workload w;
  w.schedule.tile_count = TILES;
  w.schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
  w.schedule.allocations.reserve(ALLOCATIONS);
  constexpr std::uint32_t SHARD_BYTES = std::uint32_t{ROWS_PER_SHARD} * COLUMNS * 2;
  for (std::uint16_t row = 0, s = 0; row < ROWS; row += ROWS_PER_SHARD, ++s) {
    const auto rows = static_cast<std::uint16_t>(std::min<int>(ROWS_PER_SHARD, ROWS - row));
    w.input.push_back(
        {.tile = s, .row_start = row, .rows = rows, .columns = COLUMNS, .tensor = TensorId{s}, .address = DATA_BASE});
    w.schedule.allocations.push_back({.tensor = TensorId{s},
                                      .tile = s,
                                      .address = DATA_BASE,
                                      .size = std::uint32_t{rows} * COLUMNS * 2,
                                      .live_from = 0,
                                      .live_until = RESIDENT,
                                      .kind = AllocationKind::home()});
  }
  for (std::size_t i = 0; w.schedule.allocations.size() < ALLOCATIONS; ++i) {
    const auto tile = static_cast<std::uint16_t>(i % TILES);
    const auto k = static_cast<std::uint32_t>(i / TILES);
    const bool scratch = k % 2 == 0;
    w.schedule.allocations.push_back(
        {.tensor = TensorId{w.schedule.allocations.size()},
         .tile = tile,
         .address = scratch ? DATA_BASE + SHARD_BYTES + (k / 2) * 512 : 0xc0000 + (k / 2) * 1024,
         .size = scratch ? 512U : 1024U,
         .live_from = 0,
         .live_until = scratch ? 1 : RESIDENT,
         .kind = AllocationKind::home()});
  }
  return w;
}

void BM_AppendLayerNormFullCard(benchmark::State& state) {
  const Workload workload = full_card();
  for (auto _ : state) {
    state.PauseTiming();
    Schedule schedule = workload.schedule;
    state.ResumeTiming();
    auto norm = append_affine_layer_norm_f16(schedule, workload.input, WINDOW);
    if (!norm) state.SkipWithError("layer norm failed");
    benchmark::DoNotOptimize(norm);
  }
  state.counters["shards"] = static_cast<double>(workload.input.size());
}
BENCHMARK(BM_AppendLayerNormFullCard)->Unit(benchmark::kMillisecond);

// The goal figure: planning and lowering together (exchange programs and tile programs).
void BM_AppendAndLowerLayerNormFullCard(benchmark::State& state) {
  const Workload workload = full_card();
  {
    Schedule schedule = workload.schedule;
    if (!append_affine_layer_norm_f16(schedule, workload.input, WINDOW) ||
        !testing::verification_failures(schedule).empty()) {
      state.SkipWithError("the plan does not verify");
      return;
    }
  }
  const exchange::Topology card = exchange::Topology::k770();
  for (auto _ : state) {
    state.PauseTiming();
    Schedule schedule = workload.schedule;
    state.ResumeTiming();
    const auto norm = append_affine_layer_norm_f16(schedule, workload.input, WINDOW);
    const auto exchanges = schedule.lower_exchanges(card);
    if (!norm || !exchanges) {
      state.SkipWithError("planning or lowering failed");
      return;
    }
    const auto programs = schedule.lower_tile_programs(*exchanges);
    if (!programs) state.SkipWithError("lowering failed");
    benchmark::DoNotOptimize(exchanges);
    benchmark::DoNotOptimize(programs);
  }
}
BENCHMARK(BM_AppendAndLowerLayerNormFullCard)->Unit(benchmark::kMillisecond);

// The two lowering stages alone over the planned schedule (0: exchange programs, 1: tile
// programs), to show where the plan-and-lower time goes.
void BM_LowerLayerNormFullCard(benchmark::State& state) {
  const Workload workload = full_card();
  Schedule schedule = workload.schedule;
  if (!append_affine_layer_norm_f16(schedule, workload.input, WINDOW)) {
    state.SkipWithError("layer norm failed");
    return;
  }
  const exchange::Topology card = exchange::Topology::k770();
  const bool exchanges = state.range(0) == 0;
  state.SetLabel(exchanges ? "exchange programs" : "tile programs");
  for (auto _ : state) {
    if (exchanges) {
      benchmark::DoNotOptimize(schedule.lower_exchanges(card));
    } else {
      benchmark::DoNotOptimize(schedule.lower_tile_programs(card));
    }
  }
}
BENCHMARK(BM_LowerLayerNormFullCard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
