#include "gemm/geometry.hpp"

#include <fmt/format.h>

#include "ovu/checked.hpp"
#include "ovu/memory/policy.hpp"

namespace ovu::gemm {

namespace {

std::optional<std::uint32_t> product_u32(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const auto ab = checked_mul<std::uint32_t>(a, b);
  if (!ab) return std::nullopt;
  return checked_mul<std::uint32_t>(*ab, c);
}

std::optional<std::uint32_t> sum_u32(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const auto ab = checked_add<std::uint32_t>(a, b);
  if (!ab) return std::nullopt;
  return checked_add<std::uint32_t>(*ab, c);
}

bool supported_column_block(const BlockedGemmConfig& config) {
  if (config.data_type.element_bytes() == 4) return config.block_dimension == 64;
  return config.block_dimension == 64 || config.block_dimension == 128;
}

}  // namespace

Result<GemmGeometry> derive_geometry(const BlockedGemmConfig& config) {
  // Both are divisors below; reject them before any arithmetic.
  if (config.tile_count == 0) return graph_error("blocked GEMM requires at least one tile");
  if (config.row_block_dimension == 0) return graph_error("blocked GEMM requires a non-zero row block");

  GemmGeometry g;
  const GemmDataType& type = config.data_type;
  g.inner_micro_dimension = type.element_bytes() == 4 ? 8 : 16;
  // An inner block of 0 is a multiple of every micro dimension but would divide by zero.
  const bool shape_ok = config.rows != 0 && config.inner_dimension != 0 && config.columns != 0 &&
                        supported_column_block(config) && config.inner_block_dimension != 0 &&
                        config.inner_block_dimension % g.inner_micro_dimension == 0 &&
                        config.columns % config.block_dimension == 0 &&
                        config.inner_dimension % config.inner_block_dimension == 0 &&
                        config.data_base < config.data_limit;
  if (!shape_ok) {
    return graph_error(fmt::format(
        "blocked GEMM requires a supported column block and inner blocks divisible by {}", g.inner_micro_dimension));
  }

  g.column_grid = static_cast<std::uint16_t>(config.columns / config.block_dimension);
  g.inner_grid = static_cast<std::uint16_t>(config.inner_dimension / config.inner_block_dimension);
  g.row_grid = ceil_div<std::uint16_t>(config.rows, config.row_block_dimension);
  g.base_rows = static_cast<std::uint16_t>(config.rows / g.row_grid);
  g.larger_row_shards = static_cast<std::uint16_t>(config.rows % g.row_grid);
  if (g.base_rows < GEMM_MIN_ROW_SHARD_ROWS) {
    return graph_error(
        fmt::format("blocked GEMM requires at least {} rows in every balanced row shard", GEMM_MIN_ROW_SHARD_ROWS));
  }
  g.maximum_rows = static_cast<std::uint16_t>(g.base_rows + (g.larger_row_shards > 0 ? 1 : 0));
  g.output_block_count = static_cast<std::uint64_t>(g.column_grid) * g.row_grid;
  g.element_bytes = type.element_bytes();

  const auto right = product_u32(config.inner_block_dimension, config.block_dimension, type.weight_element_bytes());
  if (!right) return memory_error("GEMM block size overflow");
  g.right_block_bytes = *right;
  const auto expanded = product_u32(config.inner_block_dimension, config.block_dimension, g.element_bytes);
  if (!expanded) return memory_error("expanded GEMM block size overflow");
  g.expanded_right_block_bytes = *expanded;
  if (g.right_block_bytes > GEMM_MAX_TRANSFER_BYTES) {
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_block_bytes));
  }

  const auto left = product_u32(g.maximum_rows, config.inner_block_dimension, g.element_bytes);
  if (!left) return memory_error("GEMM left block size overflow");
  g.max_left_bytes = *left;
  const auto output = product_u32(g.maximum_rows, config.block_dimension, g.element_bytes);
  if (!output) return memory_error("GEMM output block size overflow");
  g.max_output_bytes = *output;
  const auto data_end = sum_u32(config.data_base, g.max_left_bytes, g.right_block_bytes);
  if (!data_end) return memory_error("GEMM per-tile data address overflow");
  g.tile_data_end = *data_end;
  const auto output_end = checked_add<std::uint32_t>(ACCUMULATOR_ADDRESS, g.max_output_bytes);
  const auto expanded_address = output_end ? align_u32(*output_end, 32) : std::nullopt;
  if (!expanded_address) return memory_error("GEMM output address overflow");
  g.output_end = *output_end;
  g.expanded_right_address = *expanded_address;
  g.interleaved_scratch_end = g.output_end;
  if (type.expands_weights()) {
    const auto scratch_end = checked_add<std::uint32_t>(g.expanded_right_address, g.expanded_right_block_bytes);
    if (!scratch_end) return memory_error("expanded GEMM scratch overflow");
    g.interleaved_scratch_end = *scratch_end;
  }
  g.left_exchange_address = EXCHANGE_LANDING_ADDRESS;
  const auto right_exchange = checked_add<std::uint32_t>(EXCHANGE_LANDING_ADDRESS, g.max_left_bytes);
  if (!right_exchange) return memory_error("GEMM left block size overflow");
  g.right_exchange_address = *right_exchange;

  const bool window_overlaps_accumulator = config.data_base < g.output_end && g.tile_data_end > ACCUMULATOR_ADDRESS;
  if (config.data_base % 32 != 0 || config.data_limit < g.tile_data_end ||
      g.interleaved_scratch_end > OVU21_INTERLEAVED_MEMORY_LIMIT || window_overlaps_accumulator) {
    return memory_error("GEMM operands do not fit their required OVU21 memory elements");
  }

  g.left_count = static_cast<std::uint64_t>(g.inner_grid) * g.row_grid;
  g.right_count = static_cast<std::uint64_t>(g.column_grid) * g.inner_grid;
  g.output_tensor_base = g.left_count + g.right_count;
  g.scratch_tensor_base = g.output_tensor_base + g.output_block_count;
  g.expanded_right_tensor_base = g.scratch_tensor_base + g.output_block_count;
  g.evacuation_tensor_base = g.expanded_right_tensor_base + g.output_block_count;
  return g;
}

}  // namespace ovu::gemm
