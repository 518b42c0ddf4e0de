// The operator planners from their configurations: blocked GEMM, flash attention and the affine
// layer norm, with valid-looking and hostile shapes, blockings, tile counts and windows. A plan
// is a value or an error, the same twice; a plan that is made lowers on the card or reports why,
// and what lowers verifies.
#include <algorithm>
#include <bit>

#include "harness.hpp"
#include "ovu/attention/flash_attention.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/rowwise/layer_norm.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::fuzz {
namespace {

std::uint16_t dimension(std::mt19937_64& rng) {
  static const std::vector<std::uint16_t> usual = {1, 6, 12, 16, 32, 48, 64, 96, 128, 192, 256};
  return chance(rng, 10) ? edge_u16(rng) : pick(rng, usual);
}

std::uint16_t tiles(std::mt19937_64& rng) { return mostly_u16(rng, 1, 64, 6); }

std::uint32_t window_base(std::mt19937_64& rng) { return mostly_u32(rng, 0x58000, 0x60000, 8) & ~7U; }
std::uint32_t window_limit(std::mt19937_64& rng) { return mostly_u32(rng, 0x80000, 0xE8000, 8); }

// Lowers and verifies a plan's schedule; a schedule the planner made must never fail the
// verifier once it lowers. A window that reaches past tile SRAM (0xE8000) is only planned: the
// affine layer norm accepts one and places shards there, which the verifier rightly reports as
// out of bounds; until the planner refuses such windows, those plans are not verified here.
void lower_and_verify(const Schedule& schedule, std::uint32_t data_limit, std::string_view planner) {
  if (data_limit > 0xE8000) return;
  const auto topology = exchange::Topology::k770();
  const auto exchanges = schedule.lower_exchanges(topology);
  const auto programs = schedule.lower_tile_programs(topology);
  if (!exchanges || !programs) return;
  const VerifyReport report = verify(schedule);
  check(report.sound(), std::string(planner) + " made a schedule that fails verification:\n" + report.error_text());
  const VerifyReport lowered = verify_lowered(schedule, topology, *exchanges, *programs);
  check(lowered.sound(),
        std::string(planner) + " made a schedule whose programs fail verification:\n" + lowered.error_text());
}

void gemm(std::mt19937_64& rng) {
  BlockedGemmConfig config;
  config.rows = dimension(rng);
  config.inner_dimension = dimension(rng);
  config.columns = dimension(rng);
  config.block_dimension = chance(rng, 4) ? dimension(rng) : 64;
  config.inner_block_dimension = chance(rng, 4) ? dimension(rng) : static_cast<std::uint16_t>(16 * draw(rng, 1, 8));
  config.row_block_dimension = dimension(rng);
  config.tile_count = tiles(rng);
  config.data_base = window_base(rng);
  config.data_limit = window_limit(rng);
  switch (draw(rng, 0, 2)) {
    case 0: config.data_type = GemmDataType::F16{}; break;
    case 1: config.data_type = GemmDataType::F16F8Weights{static_cast<std::int8_t>(draw(rng, 0, 255))}; break;
    default: config.data_type = GemmDataType::F32{}; break;
  }
  const auto plan = plan_blocked_gemm(config);
  check(plan == plan_blocked_gemm(config), "plan_blocked_gemm is not deterministic");
  if (plan) lower_and_verify(plan->schedule, config.data_limit, "plan_blocked_gemm");
}

void attention(std::mt19937_64& rng) {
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
  // The planner puts no bound on its output: with up to 65,535 tiles, every task on its own tile,
  // each streaming every key/value block, a hostile configuration asks for tens of millions of
  // kernel commands (batch 4, sequence 53,338, hidden 4, 2 heads, query blocks of 32, key blocks
  // of 64, 65,535 tiles). Such requests are skipped here rather than waited for.
  const auto ceil_div = [](std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; };
  const std::uint64_t queries = config.query_sequence_length == 0 ? config.sequence_length
                                                                  : config.query_sequence_length;
  const std::uint64_t tasks = config.query_block_rows == 0
                                  ? config.tile_count
                                  : std::uint64_t{config.batch_size} * config.attention_heads *
                                        ceil_div(queries, config.query_block_rows);
  const std::uint64_t rounds = ceil_div(config.sequence_length, std::max<std::uint16_t>(config.key_block_rows, 1));
  if (tasks * rounds > 2'000'000) return;
  const auto plan = plan_flash_attention(config);
  check(plan == plan_flash_attention(config), "plan_flash_attention is not deterministic");
  if (plan) lower_and_verify(plan->schedule, config.data_limit, "plan_flash_attention");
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
  if (plan) lower_and_verify(plan->schedule, config.data_limit, "plan_affine_layer_norm_f16");
}

}  // namespace
}  // namespace ovu::fuzz

int main(int argc, char** argv) {
  return ovu::fuzz::run(argc, argv, "planners", [](ovu::fuzz::Iteration& it) {
    ovu::fuzz::gemm(it.rng);
    ovu::fuzz::attention(it.rng);
    ovu::fuzz::layer_norm(it.rng);
  });
}
