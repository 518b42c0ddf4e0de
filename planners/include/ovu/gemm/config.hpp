#pragma once
// The description of one blocked matrix multiplication C = A x B: the element format of its
// operands (`GemmDataType`), its shape and blocking (`BlockedGemmConfig`), and the helpers that
// choose how many rows each row block of A and C holds.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <variant>
#include <vector>

#include "ovu/memory/tile_map.hpp"

namespace ovu {

// The element format of one GEMM.
class GemmDataType {
 public:
  // Activations, weights, accumulators and outputs in FP16.
  struct F16 {
    bool operator==(const F16&) const = default;
  };
  // FP16 activations and outputs; the weights (right operand) are stored as FP8 and expanded to
  // FP16 on the computing tile just before use, with `scale` passed to the expansion kernel.
  struct F16F8Weights {
    std::int8_t scale = 0;
    bool operator==(const F16F8Weights&) const = default;
  };
  // Everything in FP32.
  struct F32 {
    bool operator==(const F32&) const = default;
  };
  using Value = std::variant<F16, F16F8Weights, F32>;

  GemmDataType() = default;  // F16
  GemmDataType(F16 value) : value_(value) {}           // NOLINT(google-explicit-constructor)
  GemmDataType(F16F8Weights value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  GemmDataType(F32 value) : value_(value) {}           // NOLINT(google-explicit-constructor)

  static GemmDataType f16() { return F16{}; }
  static GemmDataType f16_f8_weights(std::int8_t scale) { return F16F8Weights{scale}; }
  static GemmDataType f32() { return F32{}; }

  // Bytes per element of the left operand, the accumulator, the output and the expanded weights.
  [[nodiscard]] std::uint32_t element_bytes() const;
  // Bytes per stored element of the right operand (the weights).
  [[nodiscard]] std::uint32_t weight_element_bytes() const;
  // True when the stored weights are expanded to FP16 before each multiplication.
  [[nodiscard]] bool expands_weights() const;
  // The expansion scale; 0 when the weights are not expanded.
  [[nodiscard]] std::int8_t weight_scale() const;
  // Prefix of every GEMM kernel name: "gemm_f16" or "gemm_f32".
  [[nodiscard]] std::string_view kernel_name() const;

  [[nodiscard]] const Value& value() const { return value_; }
  bool operator==(const GemmDataType&) const = default;

 private:
  Value value_;
};

// One blocked GEMM: A is rows x inner_dimension, B inner_dimension x columns, C rows x columns.
struct BlockedGemmConfig {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;        // columns of every block of B and C
  std::uint16_t inner_block_dimension = 0;  // columns of an A block, rows of a B block
  std::uint16_t row_block_dimension = 0;    // requested rows per row block; balanced by the planner
  std::uint16_t tile_count = 0;             // tiles 0 .. tile_count - 1
  std::uint32_t data_base = 0;              // per-tile window of resident blocks [data_base, data_limit)
  std::uint32_t data_limit = 0;
  GemmDataType data_type{};
  bool operator==(const BlockedGemmConfig&) const = default;
};

// The largest payload of one exchange transfer: 4148 words of 4 bytes.
inline constexpr std::uint32_t GEMM_MAX_TRANSFER_BYTES = MAX_TRANSFER_BYTES;
// The largest output block (accumulator) in bytes.
inline constexpr std::uint32_t GEMM_MAX_OUTPUT_BLOCK_BYTES = 0x8000;
// The fewest rows any row block may hold.
inline constexpr std::uint16_t GEMM_MIN_ROW_SHARD_ROWS = 12;

// Every feasible row-block size giving a distinct number of row blocks, strictly increasing:
// for each row-block count, the smallest size from 12 up that yields it, provided a left block
// fits one exchange transfer, an output block fits 32 KiB and every balanced block keeps at
// least 12 rows. Empty for zero dimensions or columns that are not a multiple of the block.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows,
                                                                       std::uint16_t inner_block_dimension,
                                                                       std::uint16_t columns,
                                                                       std::uint16_t block_dimension,
                                                                       std::uint16_t tile_count,
                                                                       const GemmDataType& data_type);
// The candidates for FP32.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                                   std::uint16_t inner_block_dimension,
                                                                   std::uint16_t columns,
                                                                   std::uint16_t block_dimension,
                                                                   std::uint16_t tile_count);

// The candidate with the shortest estimated critical path: smallest (waves x rows of the largest
// row block, waves, idle tiles of the last wave), the smallest candidate on ties; none without candidates.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows,
                                                                     std::uint16_t inner_block_dimension,
                                                                     std::uint16_t columns,
                                                                     std::uint16_t block_dimension,
                                                                     std::uint16_t tile_count,
                                                                     const GemmDataType& data_type);
// The choice for FP32.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                                 std::uint16_t inner_block_dimension,
                                                                 std::uint16_t columns,
                                                                 std::uint16_t block_dimension,
                                                                 std::uint16_t tile_count);

std::ostream& operator<<(std::ostream& os, const GemmDataType& value);  // F16, F16F8Weights { scale: -2 }, F32
std::ostream& operator<<(std::ostream& os, const BlockedGemmConfig& value);

}  // namespace ovu
