#pragma once
// The quantities a blocked GEMM derives from its configuration once: grids, row balancing,
// block sizes, the fixed per-tile memory map and the tensor numbering. Shared by the planner,
// its wave schedule and the planners built on it.
#include <cstdint>
#include <span>

#include "ovu/error.hpp"
#include "ovu/gemm/config.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/tile_map.hpp"
#include "ovu/schedule.hpp"

namespace ovu::gemm {

// Received blocks and evacuated rows land at the start of the exchange window; the accumulator of
// the current wave sits at the start of interleaved memory.
inline constexpr std::uint32_t EXCHANGE_LANDING_ADDRESS = EXCHANGE_WINDOW_BASE;
inline constexpr std::uint32_t ACCUMULATOR_ADDRESS = OVU21_INTERLEAVED_MEMORY_BASE;

struct GemmGeometry {
  std::uint16_t inner_micro_dimension = 0;
  std::uint16_t column_grid = 0;
  std::uint16_t inner_grid = 0;
  std::uint16_t row_grid = 0;
  std::uint16_t base_rows = 0;
  std::uint16_t larger_row_shards = 0;
  std::uint16_t maximum_rows = 0;
  std::uint64_t output_block_count = 0;
  std::uint32_t element_bytes = 0;
  std::uint32_t right_block_bytes = 0;           // one stored B block
  std::uint32_t expanded_right_block_bytes = 0;  // one B block after FP8 expansion
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t tile_data_end = 0;
  std::uint32_t output_end = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t left_exchange_address = EXCHANGE_LANDING_ADDRESS;
  std::uint32_t right_exchange_address = 0;
  std::uint64_t left_count = 0;
  std::uint64_t right_count = 0;
  std::uint64_t output_tensor_base = 0;
  std::uint64_t scratch_tensor_base = 0;
  std::uint64_t expanded_right_tensor_base = 0;
  std::uint64_t evacuation_tensor_base = 0;  // two chunks per output block; on a single tile, then the
                                             // aliases the copies read them through, two per block

  // Rows of row block r: the first `larger_row_shards` blocks hold one row more.
  [[nodiscard]] std::uint16_t block_rows(std::uint16_t r) const {
    return static_cast<std::uint16_t>(base_rows + (r < larger_row_shards ? 1 : 0));
  }
  // First row of row block r.
  [[nodiscard]] std::uint16_t block_row_start(std::uint16_t r) const {
    return static_cast<std::uint16_t>(base_rows * r + (r < larger_row_shards ? r : larger_row_shards));
  }
};

// Validates the configuration in the documented order and derives every quantity, or returns
// the first failure.
[[nodiscard]] Result<GemmGeometry> derive_geometry(const BlockedGemmConfig& config);

}  // namespace ovu::gemm
