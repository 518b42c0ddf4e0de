// Flash attention on the full card: plan and lower (exchanges and tile programs) batch 8 × hidden
// 1024 × 16 heads at sequences 256, 1024 and 4096; and attention composed from row-sharded Q, K and
// V into a schedule and gathered back into row shards (sequence 512, hidden 1024, 16 heads).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "ovu/attention/flash_attention.hpp"
#include "ovu/attention/row_shards.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"

namespace ovu {
namespace {

FlashAttentionConfig card_attention(std::uint16_t sequence) {
  FlashAttentionConfig config{.batch_size = 8,
                              .query_sequence_length = 0,
                              .sequence_length = sequence,
                              .hidden_size = 1024,
                              .attention_heads = 16,
                              .query_block_rows = 0,
                              .key_block_rows = 0,
                              .tile_count = 1472,
                              .data_base = 0xa0000,
                              .data_limit = 0xe8000};
  if (sequence > 1024) {
    // 373-row query blocks leave room for score blocks of at most 43 columns in interleaved
    // SRAM, so the key blocks shrink to 32 rows; the window starts past the score block (which
    // holds the weighted values in FP32 over the scores), as `ovu attention --data-base 0x98000`.
    config.key_block_rows = 32;
    config.data_base = 0x98000;
  }
  return config;
}

// Peak resident memory of the process so far, in MiB.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FlashAttentionPlanAndLower(benchmark::State& state) {
  const FlashAttentionConfig config = card_attention(static_cast<std::uint16_t>(state.range(0)));
  const exchange::Topology topology = exchange::Topology::k770();
  std::size_t commands = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto plan = plan_flash_attention(config);
    if (!plan) {
      state.SkipWithError(to_string(plan.error()).c_str());
      return;
    }
    auto exchanges = plan->schedule.lower_exchanges(topology);
    if (!exchanges) {
      state.SkipWithError("lowering failed");
      return;
    }
    auto programs = plan->schedule.lower_tile_programs(*exchanges);
    if (!programs) {
      state.SkipWithError("lowering failed");
      return;
    }
    commands = 0;
    for (const Phase& phase : plan->schedule.phases) {
      if (const auto* compute = phase.compute()) commands += compute->commands.size();
    }
    allocations = plan->schedule.allocations.size();
    benchmark::DoNotOptimize(exchanges);
    benchmark::DoNotOptimize(programs);
  }
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["allocations"] = static_cast<double>(allocations);
  // Time per kernel command: flat when the cost grows linearly with the plan.
  state.counters["per_command"] =
      benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_FlashAttentionPlanAndLower)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_FlashAttentionPlan(benchmark::State& state) {
  const FlashAttentionConfig config = card_attention(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    auto plan = plan_flash_attention(config);
    if (!plan) {
      state.SkipWithError(to_string(plan.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_FlashAttentionPlan)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// One lowering step alone, on a plan made once.
template <class Lower>
void lower_plan(benchmark::State& state, Lower lower) {
  const auto plan = plan_flash_attention(card_attention(static_cast<std::uint16_t>(state.range(0))));
  if (!plan) {
    state.SkipWithError(to_string(plan.error()).c_str());
    return;
  }
  const exchange::Topology topology = exchange::Topology::k770();
  for (auto _ : state) {
    auto lowered = lower(plan->schedule, topology);
    if (!lowered) {
      state.SkipWithError(to_string(lowered.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered);
  }
}

void BM_FlashAttentionLowerExchanges(benchmark::State& state) {
  lower_plan(state, [](const Schedule& s, const exchange::Topology& t) { return s.lower_exchanges(t); });
}
BENCHMARK(BM_FlashAttentionLowerExchanges)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_FlashAttentionLowerTilePrograms(benchmark::State& state) {
  lower_plan(state, [](const Schedule& s, const exchange::Topology& t) { return s.lower_tile_programs(t); });
}
BENCHMARK(BM_FlashAttentionLowerTilePrograms)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// Q, K and V of sequence 512 × hidden 1024 as row shards on consecutive tiles from tile 0: Q cut like
// the automatic query blocks (86 shards of 6 or 5 rows, 12 KiB each); K and V cut the same way, or
// (key_shards non-zero) into that many shards, so that the plan streams fewer, larger key blocks.
struct ShardedQkv {
  Schedule schedule;
  std::vector<RowShardPlacement> query;
  std::vector<RowShardPlacement> key;
  std::vector<RowShardPlacement> value;
  FlashAttentionConfig config = [] {
    FlashAttentionConfig one_sequence = card_attention(512);
    one_sequence.batch_size = 1;
    return one_sequence;
  }();

  explicit ShardedQkv(std::uint16_t key_shards) {
    schedule.tile_count = 1472;
    constexpr std::uint16_t QUERY_SHARDS = 86;
    for (std::vector<RowShardPlacement>* list : {&query, &key, &value}) {
      const std::uint16_t shards = list == &query || key_shards == 0 ? QUERY_SHARDS : key_shards;
      std::uint16_t row_start = 0;
      for (std::uint16_t i = 0; i < shards; ++i) {
        const auto rows = static_cast<std::uint16_t>(512 / shards + (i < 512 % shards ? 1 : 0));
        const auto tile = static_cast<std::uint16_t>(schedule.allocations.size());
        const TensorId tensor{schedule.allocations.size()};
        list->push_back({.tile = tile, .row_start = row_start, .rows = rows, .columns = 1024, .tensor = tensor,
                         .address = 0x90000});
        schedule.allocations.push_back({.tensor = tensor,
                                        .tile = tile,
                                        .address = 0x90000,
                                        .size = rows * 2048U,
                                        .live_from = 0,
                                        .live_until = RESIDENT,
                                        .kind = AllocationKind::home()});
        row_start = static_cast<std::uint16_t>(row_start + rows);
      }
    }
  }

  // Composes and gathers into a copy of the schedule; nullopt after reporting a failure.
  std::optional<Schedule> compose(benchmark::State& state) const {
    Schedule composed = schedule;
    auto plan = append_flash_attention_from_a16_qkv(composed, query, key, value, config);
    if (!plan) {
      state.SkipWithError(to_string(plan.error()).c_str());
      return std::nullopt;
    }
    auto shards = append_flash_attention_to_a16_row_shards(composed, *plan, config.data_base, config.data_limit);
    if (!shards) {
      state.SkipWithError(to_string(shards.error()).c_str());
      return std::nullopt;
    }
    return composed;
  }
};

void BM_RowShardAttentionCompose(benchmark::State& state) {
  const ShardedQkv qkv(static_cast<std::uint16_t>(state.range(0)));
  std::size_t phases = 0;
  for (auto _ : state) {
    auto composed = qkv.compose(state);
    if (!composed) return;
    phases = composed->phases.size();
    benchmark::DoNotOptimize(composed);
  }
  state.counters["phases"] = static_cast<double>(phases);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
// Argument: key/value shards (0: cut like the queries; 8: 64 rows each, the automatic key block size).
BENCHMARK(BM_RowShardAttentionCompose)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_RowShardAttentionComposeAndLower(benchmark::State& state) {
  const ShardedQkv qkv(static_cast<std::uint16_t>(state.range(0)));
  const exchange::Topology topology = exchange::Topology::k770();
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto composed = qkv.compose(state);
    if (!composed) return;
    auto exchanges = composed->lower_exchanges(topology);
    if (!exchanges) {
      state.SkipWithError("lowering failed");
      return;
    }
    auto programs = composed->lower_tile_programs(*exchanges);
    if (!programs) {
      state.SkipWithError("lowering failed");
      return;
    }
    allocations = composed->allocations.size();
    benchmark::DoNotOptimize(exchanges);
    benchmark::DoNotOptimize(programs);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_RowShardAttentionComposeAndLower)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu
