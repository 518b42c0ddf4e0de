// Plan encoding throughput on the full card.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ovu/exchange/instruction.hpp"
#include "ovu/exchange/program_builder.hpp"
#include "ovu/exchange/topology.hpp"

namespace {

using ovu::exchange::Topology;

// Every ordered pair of distinct tiles of the card (2,165,312 plans) per iteration.
void BM_PointToPointAllPairs(benchmark::State& state) {
  const Topology topology = Topology::k770();
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::int64_t plans = 0;
  for (auto _ : state) {
    for (std::uint16_t sender = 0; sender < tiles; ++sender) {
      for (std::uint16_t receiver = 0; receiver < tiles; ++receiver) {
        if (sender == receiver) continue;
        auto plan = topology.point_to_point(sender, receiver, count);
        benchmark::DoNotOptimize(plan);
        ++plans;
      }
    }
  }
  state.SetItemsProcessed(plans);
}
BENCHMARK(BM_PointToPointAllPairs)->Arg(16)->Arg(4148)->Unit(benchmark::kMillisecond);

// One sender to a growing set of receivers; the time per receiver should stay flat.
void BM_MulticastReceivers(benchmark::State& state) {
  const Topology topology = Topology::k770();
  std::vector<std::uint16_t> receivers;
  for (std::int64_t i = 1; i <= state.range(0); ++i) receivers.push_back(static_cast<std::uint16_t>(i));
  for (auto _ : state) {
    auto plan = topology.multicast(0, receivers, 256, 0);
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MulticastReceivers)->RangeMultiplier(4)->Range(1, 1024)->Arg(1471)->Complexity(benchmark::oN);

}  // namespace

namespace {

// One tile sending N blocks one after another in one epoch: appends stay linear in the
// row, so the time per row should stay flat as the program grows.
void BM_ProgramBuilderAppend(benchmark::State& state) {
  namespace ex = ovu::exchange;
  const auto rows = static_cast<std::uint32_t>(state.range(0));
  std::vector<ex::Row> sends;
  sends.reserve(rows);
  for (std::uint32_t i = 0; i < rows; ++i) {
    // Each send starts 200 cycles after the previous one and lasts 16 cycles.
    sends.push_back({ex::ROW_ENTRY, ex::delay(200 * (i + 1) - 1), *ex::encode_send(15, 1, 0), ex::ROW_RETURN});
  }
  for (auto _ : state) {
    ex::PlanProgramBuilder builder;
    for (const ex::Row& row : sends) benchmark::DoNotOptimize(builder.append_scheduled_row(row));
    auto program = builder.finish(200 * (rows + 1));
    benchmark::DoNotOptimize(program);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ProgramBuilderAppend)->RangeMultiplier(4)->Range(16, 1024)->Complexity(benchmark::oN);

}  // namespace
