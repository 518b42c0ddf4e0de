// Planner steps that look things up in the plan they extend, each run on an input and on one four
// times larger: with an index built once per call the time grows about fourfold, where a search of
// the whole plan per item grew it sixteenfold.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ovu/attention/row_shards.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/gemm/bias.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/inspect/trace.hpp"
#include "ovu/kernels.hpp"
#include "ovu/layer/conversions.hpp"
#include "ovu/layer/encoder_layer.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/mlp/mlp.hpp"

namespace ovu {
namespace {

constexpr std::uint16_t CARD_TILES = 1472;
// Data window handed to every planner below as `data_base` and `data_limit`.
constexpr std::uint32_t DATA_BASE = 0xa0000;
constexpr std::uint32_t DATA_LIMIT = 0xe8000;

// A home allocation live from phase 0 with no end. The parent schedules below are filled with
// these, one for each input they hold.
Allocation resident(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return {.tensor = tensor,
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = 0,
          .live_until = RESIDENT,
          .kind = AllocationKind::home()};
}

// The A blocks of a GEMM of `rows` rows, held by a parent schedule on the tiles the GEMM reads
// them from: the prelude finds each block among the inputs.
void BM_AppendedGemmPrelude(benchmark::State& state) {
  // `range(0)` sets the row count, 512 or 2048, so the second run has four times the A blocks. The
  // other dimensions are fixed at 256.
  const BlockedGemmConfig config{.rows = static_cast<std::uint16_t>(state.range(0)),
                                 .inner_dimension = 256,
                                 .columns = 256,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 16,
                                 .tile_count = CARD_TILES,
                                 .data_base = DATA_BASE,
                                 .data_limit = DATA_LIMIT,
                                 .data_type = GemmDataType::f16()};
  // Planned once, before timing, only to obtain its A block placements in `left`.
  const Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  if (!plan) {
    state.SkipWithError("the GEMM does not plan");
    return;
  }
  Schedule parent;
  parent.tile_count = CARD_TILES;
  std::vector<BlockPlacement> inputs = plan->left;
  // Each block is renumbered as tensor i+1 and moved to the next tile, wrapping at 1472; a block
  // on tile 1471 goes to tile 0. The parent then holds each block as a resident allocation at
  // 0x60000.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].tensor = TensorId{i + 1};
    inputs[i].tile = static_cast<std::uint16_t>((inputs[i].tile + 1) % CARD_TILES);
    // Size is rows x columns x 2 bytes (FP16), computed in 32 bits; a 16 x 64 block is 2048 bytes.
    parent.allocations.push_back(resident(inputs[i].tensor, inputs[i].tile, 0x60000,
                                          std::uint32_t{inputs[i].rows} * inputs[i].columns * 2));
  }
  for (auto _ : state) {
    // The parent is copied on every iteration so each append starts from the same plan. The copy
    // is inside the timed region.
    Schedule schedule = parent;
    benchmark::DoNotOptimize(append_blocked_gemm_f16_with_a16_blocks(schedule, inputs, config));
  }
  state.counters["input_blocks"] = static_cast<double>(inputs.size());
}
BENCHMARK(BM_AppendedGemmPrelude)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

// A two-layer MLP whose layer boundary forwards every accumulator of the first layer.
void BM_MlpAccumulatorForwarding(benchmark::State& state) {
  // `range(0)` is the batch, 256 or 1024; width and layer count are fixed.
  const BlockedMlpConfig config{.batch = static_cast<std::uint16_t>(state.range(0)),
                                .width = 512,
                                .layers = 2,
                                .block_dimension = 64,
                                .inner_block_dimension = 64,
                                .row_block_dimension = 16,
                                .tile_count = CARD_TILES,
                                .data_base = DATA_BASE,
                                .data_limit = DATA_LIMIT,
                                .data_type = GemmDataType::f16()};
  std::size_t allocations = 0;
  for (auto _ : state) {
    const Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
    // Allocation count of the last plan, or 0 if planning failed.
    allocations = plan ? plan->schedule.allocations.size() : 0;
    benchmark::DoNotOptimize(allocations);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_MlpAccumulatorForwarding)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// One 8-row A16 shard of 256 columns per tile: each shard's own allocation is looked up.
void BM_A16RowShardViews(benchmark::State& state) {
  const auto shards_count = static_cast<std::uint16_t>(state.range(0));
  Schedule parent;
  parent.tile_count = CARD_TILES;
  std::vector<RowShardPlacement> shards;
  for (std::uint16_t i = 0; i < shards_count; ++i) {
    const auto tile = static_cast<std::uint16_t>(i % CARD_TILES);
    // Shards go round-robin over the tiles, and each wrap moves the address up 4096 bytes, the
    // size of one 8 x 256 FP16 shard. So shard 1472 lands on tile 0 at DATA_BASE + 4096, directly
    // above shard 0.
    const auto address = static_cast<std::uint32_t>(DATA_BASE + (i / CARD_TILES) * 4096U);
    shards.push_back({.tile = tile,
                      .row_start = static_cast<std::uint16_t>(8 * i),
                      .rows = 8,
                      .columns = 256,
                      .tensor = TensorId{i + 1U},
                      .address = address});
    parent.allocations.push_back(resident(TensorId{i + 1U}, tile, address, 4096));
  }
  for (auto _ : state) {
    Schedule schedule = parent;
    benchmark::DoNotOptimize(view_a16_row_shards_as_blocks(schedule, shards));
  }
}
BENCHMARK(BM_A16RowShardViews)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// A residual add of one 8-row C16 block per 8-row destination shard, each on its shard's tile: every
// block's shard is looked up among all of them.
void BM_C16ResidualAddShardLookup(benchmark::State& state) {
  const auto shards_count = static_cast<std::uint16_t>(state.range(0));
  Schedule parent;
  parent.tile_count = CARD_TILES;
  std::vector<RowShardPlacement> shards;
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t i = 0; i < shards_count; ++i) {
    const auto tile = static_cast<std::uint16_t>(i % CARD_TILES);
    // Same round-robin layout as above, with 1024-byte steps: one 8 x 64 FP16 shard or block.
    const auto offset = static_cast<std::uint32_t>((i / CARD_TILES) * 1024U);
    const auto row = static_cast<std::uint16_t>(8 * i);
    shards.push_back(
        {.tile = tile, .row_start = row, .rows = 8, .columns = 64, .tensor = TensorId{i + 1U}, .address = DATA_BASE + offset});
    parent.allocations.push_back(resident(TensorId{i + 1U}, tile, DATA_BASE + offset, 1024));
    // Block tensor ids start after the shard ids. With 1024 shards, the shards are 1 to 1024 and
    // the blocks 1025 to 2048.
    const TensorId block{shards_count + i + 1U};
    // Block i sits on the same tile and rows as shard i, in a separate region at 0xc0000 plus the
    // same offset.
    blocks.push_back({.tensor = block,
                      .tile = tile,
                      .address = 0xc0000 + offset,
                      .block_row = i,
                      .block_column = 0,
                      .row_start = row,
                      .rows = 8,
                      .column_start = 0,
                      .columns = 64});
    parent.allocations.push_back(resident(block, tile, 0xc0000 + offset, 1024));
  }
  for (auto _ : state) {
    Schedule schedule = parent;
    benchmark::DoNotOptimize(append_add_f16_c16_blocks_to_row_shards(schedule, shards, blocks));
  }
}
BENCHMARK(BM_C16ResidualAddShardLookup)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// The gather of an attention plan whose query blocks of 8 rows each become one row shard.
void BM_AttentionGather(benchmark::State& state) {
  // `range(0)` is the query sequence length, 256 or 1024. With 8-row query blocks this is 32 or
  // 128 blocks per head.
  const auto sequence = static_cast<std::uint16_t>(state.range(0));
  const FlashAttentionConfig config{.batch_size = 1,
                                    .query_sequence_length = sequence,
                                    .sequence_length = 64,
                                    .hidden_size = 128,
                                    .attention_heads = 2,
                                    .query_block_rows = 8,
                                    .key_block_rows = 0,
                                    .tile_count = CARD_TILES,
                                    .data_base = DATA_BASE,
                                    .data_limit = DATA_LIMIT};
  // Planned once; the timed loop repeats only the gather.
  Result<FlashAttentionPlan> plan = plan_flash_attention(config);
  if (!plan) {
    state.SkipWithError("the attention does not plan");
    return;
  }
  Schedule parent;
  parent.tile_count = CARD_TILES;
  Schedule child = plan->schedule;
  // The attention plan is first composed into an empty parent; a failure skips the benchmark.
  if (!append_child_schedule(parent, child)) {
    state.SkipWithError("the attention does not compose");
    return;
  }
  for (auto _ : state) {
    // Each iteration starts from a copy of the parent that already holds the attention schedule.
    Schedule schedule = parent;
    benchmark::DoNotOptimize(append_flash_attention_to_a16_row_shards(schedule, *plan, DATA_BASE, DATA_LIMIT));
  }
  // Task count of the attention plan, reported for comparison between the two sizes.
  state.counters["tasks"] = static_cast<double>(plan->tasks.size());
}
BENCHMARK(BM_AttentionGather)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// A bias add over one C16 output block per column, spread over the card.
void BM_BiasOwnersPerColumn(benchmark::State& state) {
  const auto columns = static_cast<std::uint16_t>(state.range(0));
  Schedule parent;
  parent.tile_count = CARD_TILES;
  std::vector<BlockPlacement> outputs;
  for (std::uint16_t c = 0; c < columns; ++c) {
    const auto tile = static_cast<std::uint16_t>(c % CARD_TILES);
    // One 16 x 64 FP16 block (2048 bytes) per column, round-robin over the tiles. The address
    // steps 2048 bytes per wrap, so blocks sharing a tile stay apart.
    const auto address = static_cast<std::uint32_t>(DATA_BASE + (c / CARD_TILES) * 2048U);
    outputs.push_back({.tensor = TensorId{c + 1U},
                       .tile = tile,
                       .address = address,
                       .block_row = 0,
                       .block_column = c,
                       .row_start = 0,
                       .rows = 16,
                       .column_start = 0,  // not read by the bias add
                       .columns = 64});
    parent.allocations.push_back(resident(TensorId{c + 1U}, tile, address, 2048));
  }
  for (auto _ : state) {
    Schedule schedule = parent;
    benchmark::DoNotOptimize(append_bias_f16_c16(schedule, outputs, DATA_BASE, DATA_LIMIT));
  }
}
BENCHMARK(BM_BiasOwnersPerColumn)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// One tile running many commands in one compute phase: the trace shares the phase among them.
void BM_TraceCommandsSharingAPhase(benchmark::State& state) {
  // `range(0)` is the number of commands, 2048 or 8192, all on tile 0 in one phase.
  const auto commands = static_cast<std::uint64_t>(state.range(0));
  Schedule schedule;
  schedule.tile_count = 1;
  Phase::Compute compute{.op = OpId{0}, .commands = {}};
  for (std::uint64_t i = 0; i < commands; ++i) {
    // Addresses cycle through 1024 slots of 64 bytes; command 1024 is placed at DATA_BASE again.
    const auto address = static_cast<std::uint32_t>(DATA_BASE + 64 * (i % 1024));
    schedule.allocations.push_back(resident(TensorId{i + 1}, 0, address, 64));
    // Each command writes its own tensor and names it twice as input, under one shared COPY_U64
    // specialization.
    compute.commands.push_back(KernelCommand{
        .tile = 0,
        .output = TensorId{i + 1},
        .inputs = {TensorId{i + 1}, TensorId{i + 1}},
        .arguments = kernels::worker_split(8),
        .specialization = SpecializationKey{.operation = std::string(kernels::COPY_U64),
                                            .shape = {8},
                                            .worker_count = kernels::PLANNER_WORKERS,
                                            .role = "bench",
                                            .alignment = 8},
        .metadata = {}});
  }
  schedule.phases.emplace_back(std::move(compute));
  const exchange::Topology card = exchange::Topology::k770();
  // Both lowerings run once, outside timing, because `timeline_trace` takes their results. Only
  // the trace is timed.
  const auto exchanges = schedule.lower_exchanges(card);
  const auto programs = schedule.lower_tile_programs(card);
  if (!exchanges || !programs) {
    state.SkipWithError("the schedule does not lower");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(inspect::timeline_trace(schedule, *exchanges, *programs, card, inspect::TraceOptions{}));
  }
}
BENCHMARK(BM_TraceCommandsSharingAPhase)->Arg(2048)->Arg(8192)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu
