// The card simulator on the whole card: the 4096-cube FP32 GEMM (64-column blocks, 32-deep inner
// blocks, automatic row block, window 0xa0000..0xe8000) run from its lowered programs, against
// reference::matmul on the same sizes in the same process; flash attention at hidden 1024 with 16
// heads and the 4096 x 1024 layer norm, with the process CPU time of the run (every thread).
#include <benchmark/benchmark.h>

#include "card_workloads.hpp"

#include <sys/resource.h>

#include <bit>
#include <string>

#include "ovu/attention/flash_attention.hpp"
#include "ovu/encoder/reference.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/rowwise/layer_norm.hpp"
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

// CPU seconds the process has spent so far, user and system, every thread.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs lowered programs once per iteration on a card `fill` has loaded, and reports the run: CPU
// time of the whole process during the runs, peak memory, modeled cycles and utilisation.
template <typename Fill>
void simulate(benchmark::State& state, const Schedule& schedule, Fill fill) {
  const exchange::Topology topology = exchange::Topology::k770();
  const auto programs = schedule.lower_tile_programs(topology);
  auto card = sim::Card::create(schedule.tile_count);
  if (!programs || !card) {
    state.SkipWithError("lowering failed");
    return;
  }
  if (!fill(*card)) {
    state.SkipWithError("inputs do not fit");
    return;
  }
  sim::RunReport report;
  sim::RunTimings timings;
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    auto ran = sim::run(*card, schedule, *programs, topology, sim::RunSettings{.threads = 0, .timings = &timings});
    cpu += process_cpu_seconds() - before;
    if (!ran) {
      state.SkipWithError(sim::to_string(ran.error()).c_str());
      return;
    }
    report = std::move(*ran);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["process_cpu_s"] = cpu / iterations;
  state.counters["exchange_s"] = timings.exchange_seconds / iterations;
  state.counters["compute_s"] = timings.compute_seconds / iterations;
  state.counters["modeled_cycles"] = static_cast<double>(report.total_cycles);
  state.counters["modeled_exchange_cycles"] = static_cast<double>(report.exchange_cycles);
  state.counters["utilisation_pct"] = 100.0 * report.utilisation;
  state.counters["gmac"] = static_cast<double>(report.f16_multiply_adds + report.f32_multiply_adds) / 1e9;
  state.counters["payload_mb"] = static_cast<double>(report.payload_bytes) / 1e6;
  state.counters["card_touched_mib"] = static_cast<double>(card->touched_bytes()) / 1048576.0;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// Flash attention at hidden 1024 with 16 heads on the whole card, both block sizes automatic:
// arguments batch, sequence length and the data window's base. Batch 8 x 4096 takes 373-row query
// blocks, so key blocks of 32 rows (the largest whose scores fit interleaved memory) and 180224
// task rounds; tile 0 then holds about 310 KiB of task buffers and key/value blocks, more than the
// default window from 0xa0000 gives, so it runs with the window from 0x98000, just past the
// largest score block (373 x 64 x 4 bytes of weighted values from 0x80000).
void BM_SimulateFlashAttention(benchmark::State& state) {
  const FlashAttentionConfig config{.batch_size = static_cast<std::uint16_t>(state.range(0)),
                                    .query_sequence_length = 0,
                                    .sequence_length = static_cast<std::uint16_t>(state.range(1)),
                                    .hidden_size = 1024,
                                    .attention_heads = 16,
                                    .query_block_rows = 0,
                                    .key_block_rows = 0,
                                    .tile_count = CARD_TILES,
                                    .data_base = static_cast<std::uint32_t>(state.range(2)),
                                    .data_limit = 0xe8000};
  const auto plan = plan_flash_attention(config);
  if (!plan) {
    state.SkipWithError(("the planner refuses it: " + to_string(plan.error())).c_str());
    return;
  }
  const std::uint64_t d = plan->head_dimension;
  const std::uint64_t c = plan->key_block_columns;
  // Every buffer gets the same seeded block: the time does not depend on the values.
  const sim::Matrix query = sim::seeded_matrix(plan->query_block_rows, d, 1, sim::ElementFormat::F16);
  const sim::Matrix key = sim::seeded_matrix(c, d, 2, sim::ElementFormat::F16);
  const auto buffer = [](std::uint16_t tile, std::uint32_t address, std::uint64_t rows, std::uint64_t columns) {
    return BlockPlacement{.tensor = TensorId{0}, .tile = tile, .address = address, .block_row = 0, .block_column = 0,
                          .row_start = 0, .rows = static_cast<std::uint16_t>(rows), .column_start = 0,
                          .columns = static_cast<std::uint16_t>(columns)};
  };
  simulate(state, plan->schedule, [&](sim::Card& card) {
    for (const AttentionTaskPlacement& t : plan->tasks) {
      const sim::Matrix rows{t.query_rows, d,
                             std::vector<float>(query.values.begin(), query.values.begin() + t.query_rows * d)};
      if (!sim::write_blocks(card, rows, {buffer(t.tile, t.query_address, t.query_rows, d)}, sim::C16)) return false;
    }
    for (const AttentionKeyValuePlacement& kv : plan->key_values) {
      if (!sim::write_blocks(card, key, {buffer(kv.tile, kv.key_address, c, d)}, sim::C16) ||
          !sim::write_blocks(card, key, {buffer(kv.tile, kv.value_address, c, d)}, sim::C16)) {
        return false;
      }
    }
    return true;
  });
}
BENCHMARK(BM_SimulateFlashAttention)
    ->Args({8, 4096, 0x98000})
    ->Args({2, 4096, 0xa0000})
    ->Args({8, 1024, 0xa0000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The 4096 x 1024 FP16 affine layer norm in shards of 3 rows (1366 tiles).
void BM_SimulateLayerNorm(benchmark::State& state) {
  const AffineLayerNormConfig config{.rows = 4096, .columns = 1024, .row_block_dimension = 3, .tile_count = CARD_TILES,
                                     .data_base = 0xa0000, .data_limit = 0xe8000,
                                     .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5F)};
  const auto plan = plan_affine_layer_norm_f16(config);
  if (!plan) {
    state.SkipWithError(to_string(plan.error()).c_str());
    return;
  }
  const sim::Matrix values = sim::seeded_matrix(4096, 1024, 1, sim::ElementFormat::F16);
  const sim::Matrix affine = sim::seeded_matrix(2, 1024, 2, sim::ElementFormat::F16);
  const auto blocks = [](const std::vector<RowShardPlacement>& shards) {
    std::vector<BlockPlacement> out;
    for (const RowShardPlacement& s : shards) {
      out.push_back(BlockPlacement{.tensor = s.tensor, .tile = s.tile, .address = s.address, .block_row = 0,
                                   .block_column = 0, .row_start = s.row_start, .rows = s.rows, .column_start = 0,
                                   .columns = s.columns});
    }
    return out;
  };
  simulate(state, plan->schedule, [&](sim::Card& card) {
    return sim::write_blocks(card, values, blocks(plan->input), sim::C16).has_value() &&
           sim::write_blocks(card, affine, blocks(plan->affine), sim::C16).has_value();
  });
}
BENCHMARK(BM_SimulateLayerNorm)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace ovu
