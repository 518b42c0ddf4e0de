// The operator planners from their configurations: blocked GEMM with its bias add, the MLP, the
// GEMM appended over A16 blocks, flash attention alone and over row shards with its gather, and
// the affine layer norm, with valid-looking and hostile shapes, blockings, tile counts and
// windows. A plan is a value or an error, the same twice; every plan a planner returns verifies,
// and on the card (up to 1472 tiles) it lowers and its programs verify: a finding is a failure.
#include <algorithm>
#include <bit>
#include <limits>

#include "harness.hpp"
#include "ovu/attention/flash_attention.hpp"
#include "ovu/attention/row_shards.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/gemm/bias.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/mlp/mlp.hpp"
#include "ovu/rowwise/layer_norm.hpp"
#include "ovu/testing/verified.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::fuzz {
namespace {

std::uint16_t dimension(std::mt19937_64& rng) {
  static const std::vector<std::uint16_t> usual = {1, 6, 12, 16, 32, 48, 64, 96, 128, 192, 256};
  return chance(rng, 10) ? edge_u16(rng) : pick(rng, usual);
}

std::uint16_t tiles(std::mt19937_64& rng) { return mostly_u16(rng, 1, 64, 6); }

// Mostly windows inside tile SRAM; sometimes over the exchange window, the interleaved memory or
// past the end of tile SRAM, which the planners must refuse or plan around.
std::uint32_t window_base(std::mt19937_64& rng) {
  if (chance(rng, 8)) return mostly_u32(rng, 0x40000, 0x90000, 4) & ~7U;
  return mostly_u32(rng, 0x58000, 0x60000, 8) & ~7U;
}
std::uint32_t window_limit(std::mt19937_64& rng) {
  if (chance(rng, 8)) return mostly_u32(rng, 0xE8000, 0x100000, 4);
  return mostly_u32(rng, 0x80000, 0xE8000, 8);
}

GemmDataType data_type(std::mt19937_64& rng) {
  switch (draw(rng, 0, 2)) {
    case 0: return GemmDataType::F16{};
    case 1: return GemmDataType::F16F8Weights{static_cast<std::int8_t>(draw(rng, 0, 255))};
    default: return GemmDataType::F32{};
  }
}

// Every plan verifies; on the card it also lowers and its programs verify.
void verify_plan(const Schedule& schedule, std::string_view planner, const std::string& input) {
  static const std::size_t card_tiles = exchange::Topology::k770().tile_count();
  const std::string failures = schedule.tile_count <= card_tiles ? testing::verification_failures(schedule)
                                                                 : verify(schedule).error_text();
  check(failures.empty(),
        std::string(planner) + " made a schedule that fails verification:\n" + failures + "input: " + input + "\n");
}

// Half the time a shape the planner accepts (whole blocks, enough rows), else anything.
BlockedGemmConfig gemm_config(std::mt19937_64& rng) {
  BlockedGemmConfig config;
  config.data_type = data_type(rng);
  config.tile_count = tiles(rng);
  config.data_base = window_base(rng);
  config.data_limit = window_limit(rng);
  if (chance(rng, 2)) {
    const std::uint32_t micro = config.data_type.element_bytes() == 4 ? 8 : 16;
    config.block_dimension = config.data_type.element_bytes() == 2 && chance(rng, 3) ? 128 : 64;
    config.columns = static_cast<std::uint16_t>(config.block_dimension * draw(rng, 1, 4));
    config.inner_block_dimension = static_cast<std::uint16_t>(micro * draw(rng, 1, 6));
    config.inner_dimension = static_cast<std::uint16_t>(config.inner_block_dimension * draw(rng, 1, 4));
    config.rows = static_cast<std::uint16_t>(draw(rng, 12, 260));
    config.row_block_dimension = static_cast<std::uint16_t>(draw(rng, 12, std::max<std::uint64_t>(12, config.rows)));
    if (chance(rng, 2)) config.data_base = static_cast<std::uint32_t>(0xa0000 + 32 * draw(rng, 0, 0x100));
    if (chance(rng, 2)) config.data_limit = 0xe8000;
    return config;
  }
  config.rows = dimension(rng);
  config.inner_dimension = dimension(rng);
  config.columns = dimension(rng);
  config.block_dimension = chance(rng, 4) ? dimension(rng) : 64;
  config.inner_block_dimension = chance(rng, 4) ? dimension(rng) : static_cast<std::uint16_t>(16 * draw(rng, 1, 8));
  config.row_block_dimension = dimension(rng);
  return config;
}

std::vector<MemoryArena> arenas(std::mt19937_64& rng) {
  std::vector<MemoryArena> list;
  for (auto n = draw(rng, 1, 2); n > 0; --n) list.push_back({window_base(rng), window_limit(rng)});
  return list;
}

// Sometimes data live in the exchange window from the schedule's end on, where appended work stages.
void add_exchange_window_data(std::mt19937_64& rng, Schedule& schedule) {
  if (schedule.tile_count == 0 || !chance(rng, 4)) return;
  const auto tile = static_cast<std::uint16_t>(draw(rng, 0, schedule.tile_count - 1));
  const auto address = static_cast<std::uint32_t>(0x50000 + 32 * draw(rng, 0, 0x3f0));
  schedule.allocations.push_back(Allocation{TensorId{1'000'000}, tile, address, 0x100, schedule.phases.size(),
                                            RESIDENT, AllocationKind::home()});
}

void gemm(std::mt19937_64& rng) {
  const BlockedGemmConfig config = gemm_config(rng);
  const auto plan = plan_blocked_gemm(config);
  check(plan == plan_blocked_gemm(config), "plan_blocked_gemm is not deterministic");
  if (!plan) return;
  verify_plan(plan->schedule, "plan_blocked_gemm", text(config));
  // The bias add over FP16 outputs of 64 columns.
  if (config.data_type.element_bytes() != 2 || config.block_dimension != 64) return;
  Schedule schedule = plan->schedule;
  add_exchange_window_data(rng, schedule);
  const auto slices = append_bias_f16_c16_in_arenas(schedule, plan->output, arenas(rng));
  if (slices) verify_plan(schedule, "append_bias_f16_c16_in_arenas", text(config));
}

void mlp(std::mt19937_64& rng) {
  const BlockedGemmConfig layer = gemm_config(rng);
  BlockedMlpConfig config;
  config.batch = layer.rows;
  config.width = chance(rng, 4) ? layer.inner_dimension : layer.columns;
  config.layers = mostly_u16(rng, 1, 3, 10);
  config.block_dimension = layer.block_dimension;
  config.inner_block_dimension = layer.inner_block_dimension;
  config.row_block_dimension = layer.row_block_dimension;
  config.tile_count = chance(rng, 2) ? static_cast<std::uint16_t>(draw(rng, 16, 96)) : layer.tile_count;
  config.data_base = layer.data_base;
  config.data_limit = layer.data_limit;
  config.data_type = layer.data_type;
  const auto plan = plan_blocked_mlp(config);
  check(plan == plan_blocked_mlp(config), "plan_blocked_mlp is not deterministic");
  if (plan) verify_plan(plan->schedule, "plan_blocked_mlp", text(config));
}

// A16 input blocks shaped like the planned A blocks, resident in a parent schedule, then the GEMM
// appended over them with weights and activations in drawn arenas.
void appended_gemm(std::mt19937_64& rng) {
  BlockedGemmConfig config = gemm_config(rng);
  if (config.data_type == GemmDataType::f32()) config.data_type = GemmDataType::f16();
  const auto shape = plan_blocked_gemm(config);
  if (!shape || shape->left.size() > 4096) return;
  Schedule schedule;
  schedule.tile_count = config.tile_count;
  std::vector<BlockPlacement> inputs;
  std::vector<std::uint32_t> cursors(config.tile_count, 0x58000);
  for (std::size_t i = 0; i < shape->left.size(); ++i) {
    BlockPlacement input = shape->left[i];
    input.tensor = TensorId{i};
    input.tile = static_cast<std::uint16_t>(draw(rng, 0, config.tile_count - 1));
    input.address = cursors[input.tile];
    const std::uint32_t size = std::uint32_t{input.rows} * input.columns * 2;
    if (std::uint64_t{input.address} + size > 0x80000) return;
    cursors[input.tile] += (size + 31) / 32 * 32;
    schedule.allocations.push_back(
        Allocation{input.tensor, input.tile, input.address, size, 0, RESIDENT, AllocationKind::home()});
    inputs.push_back(input);
  }
  add_exchange_window_data(rng, schedule);
  const MemoryPolicy memory{.resident = arenas(rng), .transient = arenas(rng)};
  Schedule again = schedule;
  const auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, inputs, config, memory);
  check(appended == append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(again, inputs, config, memory),
        "the appended GEMM is not deterministic");
  if (appended) verify_plan(schedule, "append_blocked_gemm_f16_with_a16_blocks_with_memory_policy", text(config));
}

FlashAttentionConfig attention_config(std::mt19937_64& rng) {
  FlashAttentionConfig config;
  config.batch_size = mostly_u16(rng, 1, 4, 8);
  config.sequence_length = dimension(rng);
  config.query_sequence_length = chance(rng, 2) ? 0 : dimension(rng);
  config.attention_heads = mostly_u16(rng, 1, 4, 8);
  config.hidden_size = static_cast<std::uint16_t>(config.attention_heads * mostly_u16(rng, 1, 64, 8));
  config.query_block_rows = chance(rng, 2) ? 0 : dimension(rng);
  config.key_block_rows = chance(rng, 2) ? 0 : dimension(rng);
  config.tile_count = tiles(rng);
  config.data_base = window_base(rng);
  config.data_limit = window_limit(rng);
  return config;
}

void attention(std::mt19937_64& rng) {
  const FlashAttentionConfig config = attention_config(rng);
  const auto plan = plan_flash_attention(config);
  check(plan == plan_flash_attention(config), "plan_flash_attention is not deterministic");
  if (plan) verify_plan(plan->schedule, "plan_flash_attention", text(config));
}

// Q, K and V as the same balanced row shards, one per tile from tile 0, resident in a parent that
// may also keep data in the exchange window or in interleaved memory; attention appended over
// them, then the gather.
void row_shard_attention(std::mt19937_64& rng) {
  FlashAttentionConfig config = attention_config(rng);
  config.batch_size = 1;
  config.query_sequence_length = 0;
  const std::uint16_t rows = config.sequence_length;
  const auto shards = static_cast<std::uint16_t>(draw(rng, 1, std::min<std::uint64_t>({rows, 8, config.tile_count})));
  if (std::uint64_t{rows} * config.hidden_size * 2 / shards > 0x20000) return;
  Schedule schedule;
  schedule.tile_count = config.tile_count;
  std::vector<RowShardPlacement> query;
  std::uint16_t start = 0;
  for (std::uint16_t s = 0; s < shards; ++s) {
    const auto count = static_cast<std::uint16_t>(rows / shards + (s < rows % shards ? 1 : 0));
    const RowShardPlacement shard{.tile = s,
                                  .row_start = start,
                                  .rows = count,
                                  .columns = config.hidden_size,
                                  .tensor = TensorId{1000U + s},
                                  .address = 0x58000};
    query.push_back(shard);
    schedule.allocations.push_back(Allocation{shard.tensor, s, shard.address,
                                              std::uint32_t{count} * config.hidden_size * 2, 0, RESIDENT,
                                              AllocationKind::home()});
    start = static_cast<std::uint16_t>(start + count);
  }
  // Data the parent keeps where the plan has fixed areas.
  if (chance(rng, 3)) {
    const auto tile = static_cast<std::uint16_t>(draw(rng, 0, config.tile_count - 1));
    const auto address = static_cast<std::uint32_t>(chance(rng, 2) ? 0x80000 + 8 * draw(rng, 0, 64)
                                                                   : 0x50000 + 8 * draw(rng, 0, 64));
    schedule.allocations.push_back(Allocation{TensorId{999}, tile, address, 0x100, 0, RESIDENT, AllocationKind::home()});
  }
  const auto plan = append_flash_attention_from_a16_qkv(schedule, query, query, query, config);
  if (!plan) return;
  verify_plan(schedule, "append_flash_attention_from_a16_qkv", text(config));
  const auto gathered = append_flash_attention_to_a16_row_shards(schedule, *plan, config.data_base, config.data_limit);
  if (gathered) verify_plan(schedule, "append_flash_attention_to_a16_row_shards", text(config));
}

void layer_norm(std::mt19937_64& rng) {
  AffineLayerNormConfig config;
  config.rows = dimension(rng);
  config.columns = chance(rng, 4) ? dimension(rng) : static_cast<std::uint16_t>(16 * draw(rng, 1, 16));
  config.row_block_dimension = dimension(rng);
  config.tile_count = tiles(rng);
  config.data_base = window_base(rng);
  config.data_limit = window_limit(rng);
  static const std::vector<float> epsilons = {1e-5F, 1e-6F, 0.0F, -1e-5F, 1.0F, 1e-3F,
                                              std::numeric_limits<float>::quiet_NaN(),
                                              std::numeric_limits<float>::infinity()};
  config.epsilon_bits = chance(rng, 6) ? edge_u32(rng) : std::bit_cast<std::uint32_t>(pick(rng, epsilons));
  const auto plan = plan_affine_layer_norm_f16(config);
  check(plan == plan_affine_layer_norm_f16(config), "plan_affine_layer_norm_f16 is not deterministic");
  if (plan) verify_plan(plan->schedule, "plan_affine_layer_norm_f16", text(config));
}

}  // namespace
}  // namespace ovu::fuzz

int main(int argc, char** argv) {
  return ovu::fuzz::run(argc, argv, "planners", [](ovu::fuzz::Iteration& it) {
    ovu::fuzz::gemm(it.rng);
    ovu::fuzz::mlp(it.rng);
    ovu::fuzz::appended_gemm(it.rng);
    ovu::fuzz::attention(it.rng);
    ovu::fuzz::row_shard_attention(it.rng);
    ovu::fuzz::layer_norm(it.rng);
  });
}
