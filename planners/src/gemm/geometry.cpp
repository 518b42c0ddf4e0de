/*
 * Validates a blocked GEMM configuration and derives its geometry: block grids, balanced row
 * shards, block byte sizes, fixed scratch and exchange addresses, and tensor id ranges.
 * derive_geometry works in a fixed order: reject zero divisors, check shapes, compute grids and
 * sizes with overflow checks and transfer limits, compute addresses, test them with
 * memory_map_violation, then lay out the tensor ids. Tensor ids come in consecutive ranges: A
 * blocks, B blocks, outputs, scratch, expanded B, evacuation. Each range after the outputs holds
 * one id per output block.
 */
#include "gemm/geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "ovu/checked.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/options.hpp"

namespace ovu::gemm {

namespace {

// Returns nullopt if either multiplication overflows 32 bits.
std::optional<std::uint32_t> product_u32(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const auto ab = checked_mul<std::uint32_t>(a, b);
  if (!ab) return std::nullopt;
  return checked_mul<std::uint32_t>(*ab, c);
}

// Returns nullopt if either addition overflows 32 bits.
std::optional<std::uint32_t> sum_u32(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const auto ab = checked_add<std::uint32_t>(a, b);
  if (!ab) return std::nullopt;
  return checked_add<std::uint32_t>(*ab, c);
}

bool supported_column_block(const BlockedGemmConfig& config) {
  // FP32 accepts only 64-column blocks; the other types accept 64 or 128.
  if (config.data_type.element_bytes() == 4) return config.block_dimension == 64;
  return config.block_dimension == 64 || config.block_dimension == 128;
}

// The first condition of the fixed memory map that the configuration breaks, or empty.
std::string memory_map_violation(const BlockedGemmConfig& config, const GemmGeometry& g) {
  // Checks run in order and the first failure's text is returned.
  if (config.data_base % 32 != 0) return fmt::format("data base 0x{:x} is not a multiple of 32", config.data_base);
  if (config.data_limit > OVU21_MAX_DATA_LIMIT) {
    return fmt::format("data limit 0x{:x} lies past the end of tile SRAM at 0x{:x}", config.data_limit,
                       OVU21_MAX_DATA_LIMIT);
  }
  // Received blocks, evacuated rows and (in the MLP) activations land in the exchange window
  // without looking at what lies there, so no resident block may.
  if (config.data_base < EXCHANGE_WINDOW_LIMIT && config.data_limit > EXCHANGE_WINDOW_BASE) {
    return fmt::format("data window 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x} where blocks are staged",
                       config.data_base, config.data_limit, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT);
  }
  // tile_data_end is data_base plus the largest A block plus one B block.
  if (config.data_limit < g.tile_data_end) {
    return fmt::format("data limit 0x{:x} lies below 0x{:x}, where one A block and one B block from the data base end",
                       config.data_limit, g.tile_data_end);
  }
  if (g.interleaved_scratch_end > OVU21_INTERLEAVED_MEMORY_LIMIT) {
    return fmt::format("the accumulator{} ends at 0x{:x}, past the interleaved memory at 0x{:x}",
                       config.data_type.expands_weights() ? " and the expanded weights" : "",
                       g.interleaved_scratch_end, OVU21_INTERLEAVED_MEMORY_LIMIT);
  }
  // Half-open overlap of data_base..tile_data_end with the accumulator range
  // ACCUMULATOR_ADDRESS..output_end.
  if (config.data_base < g.output_end && g.tile_data_end > ACCUMULATOR_ADDRESS) {
    return fmt::format("data window 0x{:x}..0x{:x} overlaps the accumulators at 0x{:x}..0x{:x}", config.data_base,
                       g.tile_data_end, ACCUMULATOR_ADDRESS, g.output_end);
  }
  return {};
}

}  // namespace

Result<GemmGeometry> derive_geometry(const BlockedGemmConfig& config) {
  // Both are divisors below; reject them before any arithmetic.
  if (config.tile_count == 0) return graph_error("blocked GEMM requires at least one tile");
  if (config.row_block_dimension == 0) return graph_error("blocked GEMM requires a non-zero row block");

  GemmGeometry g;
  const GemmDataType& type = config.data_type;
  // FP32 uses a micro dimension of 8 and the 2-byte types use 16; inner blocks must be multiples
  // of it.
  g.inner_micro_dimension = type.element_bytes() == 4 ? 8 : 16;
  // One fixed message covers every shape condition; the note names the one that failed.
  const auto invalid_shape = [&](std::string note) {
    return graph_error(fmt::format("blocked GEMM requires a supported column block and inner blocks divisible by {}",
                                   g.inner_micro_dimension),
                       std::move(note));
  };
  if (config.rows == 0 || config.inner_dimension == 0 || config.columns == 0) {
    return invalid_shape(fmt::format("rows {}, inner dimension {} and columns {} must all be non-zero", config.rows,
                                     config.inner_dimension, config.columns));
  }
  if (!supported_column_block(config)) {
    return invalid_shape(fmt::format("column block {} is not supported: {}", config.block_dimension,
                                     type.element_bytes() == 4 ? "FP32 takes 64" : "FP16 takes 64 or 128"));
  }
  // An inner block of 0 is a multiple of every micro dimension but would divide by zero.
  if (config.inner_block_dimension == 0 || config.inner_block_dimension % g.inner_micro_dimension != 0) {
    return invalid_shape(fmt::format("inner block {} is not a non-zero multiple of {}", config.inner_block_dimension,
                                     g.inner_micro_dimension));
  }
  if (config.columns % config.block_dimension != 0) {
    return invalid_shape(
        fmt::format("columns {} are not a multiple of the column block {}", config.columns, config.block_dimension));
  }
  if (config.inner_dimension % config.inner_block_dimension != 0) {
    return invalid_shape(fmt::format("inner dimension {} is not a multiple of the inner block {}",
                                     config.inner_dimension, config.inner_block_dimension));
  }
  if (config.data_base >= config.data_limit) {
    return invalid_shape(
        fmt::format("data base 0x{:x} is not below data limit 0x{:x}", config.data_base, config.data_limit));
  }

  g.column_grid = static_cast<std::uint16_t>(config.columns / config.block_dimension);
  g.inner_grid = static_cast<std::uint16_t>(config.inner_dimension / config.inner_block_dimension);
  // Balanced sharding: 100 rows with a row block of 30 give 4 shards of 25. With 101 rows,
  // larger_row_shards is 1, so one shard gets 26 and maximum_rows below is 26.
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

  // The stored B block uses the weight element size, while the expanded copy uses the activation
  // size. For an inner block of 32, column block 128 and F8 weights, that is 4096 bytes stored and
  // 8192 expanded.
  const auto right = product_u32(config.inner_block_dimension, config.block_dimension, type.weight_element_bytes());
  if (!right) return memory_error("GEMM block size overflow");
  g.right_block_bytes = *right;
  const auto expanded = product_u32(config.inner_block_dimension, config.block_dimension, g.element_bytes);
  if (!expanded) return memory_error("expanded GEMM block size overflow");
  g.expanded_right_block_bytes = *expanded;
  // Only the stored B size is limited by one transfer, because that is the form that travels.
  if (g.right_block_bytes > GEMM_MAX_TRANSFER_BYTES) {
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_block_bytes));
  }

  const auto left = product_u32(g.maximum_rows, config.inner_block_dimension, g.element_bytes);
  if (!left) return memory_error("GEMM left block size overflow");
  g.max_left_bytes = *left;
  // An A block travels to its computing tile in one transfer, like a B block.
  if (g.max_left_bytes > GEMM_MAX_TRANSFER_BYTES) {
    return graph_error(fmt::format("{}-byte GEMM A blocks ({} rows of {} columns) exceed one exchange transfer of {} "
                                   "bytes: use a smaller row block or inner block",
                                   g.max_left_bytes, g.maximum_rows, config.inner_block_dimension,
                                   GEMM_MAX_TRANSFER_BYTES));
  }
  const auto output = product_u32(g.maximum_rows, config.block_dimension, g.element_bytes);
  if (!output) return memory_error("GEMM output block size overflow");
  g.max_output_bytes = *output;
  const auto data_end = sum_u32(config.data_base, g.max_left_bytes, g.right_block_bytes);
  if (!data_end) return memory_error("GEMM per-tile data address overflow");
  g.tile_data_end = *data_end;
  const auto output_end = checked_add<std::uint32_t>(ACCUMULATOR_ADDRESS, g.max_output_bytes);
  // The expanded weights start at the output end rounded up to 32, and an overflow in either step
  // gives nullopt.
  const auto expanded_address = output_end ? align_u32(*output_end, 32) : std::nullopt;
  if (!expanded_address) return memory_error("GEMM output address overflow");
  g.output_end = *output_end;
  g.expanded_right_address = *expanded_address;
  // Without weight expansion the interleaved scratch ends where the accumulators end.
  g.interleaved_scratch_end = g.output_end;
  if (type.expands_weights()) {
    const auto scratch_end = checked_add<std::uint32_t>(g.expanded_right_address, g.expanded_right_block_bytes);
    if (!scratch_end) return memory_error("expanded GEMM scratch overflow");
    g.interleaved_scratch_end = *scratch_end;
  }
  // A blocks land at the landing address, and B blocks land right after room for the largest A
  // block.
  g.left_exchange_address = EXCHANGE_LANDING_ADDRESS;
  const auto right_exchange = checked_add<std::uint32_t>(EXCHANGE_LANDING_ADDRESS, g.max_left_bytes);
  if (!right_exchange) return memory_error("GEMM left block size overflow");
  g.right_exchange_address = *right_exchange;

  // Checked only after every address above has been derived, since the map tests use them.
  if (const std::string broken = memory_map_violation(config, g); !broken.empty()) {
    return memory_error("GEMM operands do not fit their required OVU21 memory elements", broken);
  }

  // For example, inner_grid 2, row_grid 4 and column_grid 3 give 8 A and 6 B blocks. Outputs then
  // start at id 14, scratch at 26, expanded B at 38 and evacuation at 50.
  g.left_count = static_cast<std::uint64_t>(g.inner_grid) * g.row_grid;
  g.right_count = static_cast<std::uint64_t>(g.column_grid) * g.inner_grid;
  g.output_tensor_base = g.left_count + g.right_count;
  g.scratch_tensor_base = g.output_tensor_base + g.output_block_count;
  g.expanded_right_tensor_base = g.scratch_tensor_base + g.output_block_count;
  g.evacuation_tensor_base = g.expanded_right_tensor_base + g.output_block_count;
  return g;
}

}  // namespace ovu::gemm
