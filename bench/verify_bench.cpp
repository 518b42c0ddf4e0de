// The verifier on the scaled encoder layer (hidden 1024, 16 heads, feed-forward 4096, 1472 tiles),
// next to what it checks: compiling and lowering the same layer. The range argument scales the
// sequence, so that the verifier's growth with the plan's size is visible (it must stay linear).
#include <benchmark/benchmark.h>

#include <optional>

#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "ovu/verify/verify.hpp"

namespace {

struct Plan {
  ovu::Schedule schedule;
  std::vector<ovu::LoweredExchangePhase> exchanges;
  std::vector<ovu::LoweredTileProgram> programs;
};

const ovu::exchange::Topology& card() {
  static const ovu::exchange::Topology topology = ovu::exchange::Topology::k770();
  return topology;
}

ovu::EncoderConfig scaled(benchmark::State& state) {
  return ovu::EncoderConfig{.sequence = static_cast<std::uint64_t>(state.range(0)), .hidden = 1024, .heads = 16,
                            .feed_forward = 4096};
}

std::optional<Plan> plan(const ovu::EncoderConfig& config) {
  const auto graph = ovu::encoder_graph(config);
  if (!graph) return std::nullopt;
  ovu::CompilerOptions options;
  options.tile_count = 1472;
  auto schedule = ovu::compile(*graph, options);
  if (!schedule) return std::nullopt;
  auto exchanges = schedule->lower_exchanges(card());
  if (!exchanges) return std::nullopt;
  auto programs = schedule->lower_tile_programs(*exchanges);
  if (!programs) return std::nullopt;
  return Plan{std::move(*schedule), std::move(*exchanges), std::move(*programs)};
}

// The plan's size in the units the verifier walks: allocations, transfers, commands and the
// words of the exchange programs.
void set_size_counters(benchmark::State& state, const Plan& p) {
  std::size_t transfers = 0;
  std::size_t commands = 0;
  for (const auto& phase : p.schedule.phases) {
    if (const auto* exchange = phase.exchange()) transfers += exchange->transfers.size();
    if (const auto* compute = phase.compute()) commands += compute->commands.size();
  }
  std::size_t words = 0;
  for (const auto& program : p.programs) {
    for (const auto& step : program.steps) words += step.exchange() != nullptr ? step.exchange()->row.size() : 0;
  }
  state.counters["allocations"] = static_cast<double>(p.schedule.allocations.size());
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["words"] = static_cast<double>(words);
}

// The reference cost: compile the layer, lower its exchanges and its tile programs.
void BM_CompileAndLowerScaledEncoder(benchmark::State& state) {
  const auto config = scaled(state);
  std::optional<Plan> last;
  for (auto _ : state) {
    last = plan(config);
    if (!last) {
      state.SkipWithError("compiling or lowering failed");
      return;
    }
    benchmark::DoNotOptimize(last);
  }
  set_size_counters(state, *last);
}
BENCHMARK(BM_CompileAndLowerScaledEncoder)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

// verify and verify_lowered on the same plan, as the command line runs them (verify_plan, one
// resolution of the operands for both, the allocation index built once); the goal is at most
// the time above.
void BM_VerifyScaledEncoder(benchmark::State& state) {
  const auto p = plan(scaled(state));
  if (!p) {
    state.SkipWithError("compiling or lowering failed");
    return;
  }
  for (auto _ : state) {
    const ovu::AllocationIndex index(p->schedule.allocations);
    const ovu::VerifyReport report = ovu::verify_plan(p->schedule, card(), p->exchanges, p->programs, index);
    if (!report.sound()) {
      state.SkipWithError("the verifier found errors in a sound plan");
      return;
    }
    benchmark::DoNotOptimize(report);
  }
  set_size_counters(state, *p);
}
BENCHMARK(BM_VerifyScaledEncoder)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

// The two halves apart, at the full size.
void BM_VerifyScaledEncoderSchedule(benchmark::State& state) {
  const auto p = plan(scaled(state));
  if (!p) {
    state.SkipWithError("compiling or lowering failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ovu::verify(p->schedule));
  set_size_counters(state, *p);
}
BENCHMARK(BM_VerifyScaledEncoderSchedule)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_VerifyScaledEncoderPrograms(benchmark::State& state) {
  const auto p = plan(scaled(state));
  if (!p) {
    state.SkipWithError("compiling or lowering failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ovu::verify_lowered(p->schedule, card(), p->exchanges, p->programs));
  set_size_counters(state, *p);
}
BENCHMARK(BM_VerifyScaledEncoderPrograms)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);

// One tile, n phases, each writing a new 16-byte region next to the last and keeping it to the
// end: n regions live at once, every one checked against the others only through its neighbours.
// Time per region should stay flat as n grows (n log n overall), where a pair loop would be n^2.
void BM_VerifyManyLiveRegionsOnOneTile(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  ovu::Schedule s;
  s.tile_count = 1;
  const ovu::SpecializationKey key{"copy", {4}, 6, "body", 16};
  s.allocations.push_back(ovu::Allocation{ovu::TensorId{0}, 0, 0x60000, 16, 0, ovu::RESIDENT, {}});
  for (std::uint64_t i = 1; i <= n; ++i) {
    s.phases.push_back(ovu::Phase::Compute{
        ovu::OpId{i}, {ovu::KernelCommand{0, ovu::TensorId{i}, {ovu::TensorId{i - 1}}, {}, key, {}}}});
    s.allocations.push_back(ovu::Allocation{ovu::TensorId{i}, 0, static_cast<std::uint32_t>(0x60000 + 16 * i), 16,
                                            i - 1, ovu::RESIDENT, {}});
  }
  for (auto _ : state) {
    const ovu::VerifyReport report = ovu::verify(s);
    if (!report.sound()) {
      state.SkipWithError("the verifier found errors in a sound plan");
      return;
    }
    benchmark::DoNotOptimize(report);
  }
  state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
  state.counters["regions"] = static_cast<double>(n + 1);
}
BENCHMARK(BM_VerifyManyLiveRegionsOnOneTile)
    ->RangeMultiplier(4)
    ->Range(1024, 16384)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace
