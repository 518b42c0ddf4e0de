/*
 * Answers per-type questions for GEMM data types, picks a row block size, and prints configs for
 * debugging. gemm_row_block_candidates_for scans row block targets up to the largest size allowed
 * by the transfer and output-block limits. It keeps only the smallest target for each distinct
 * row-shard count whose balanced shards have enough rows. choose_gemm_row_block_for scores each
 * candidate by (waves × largest shard rows, waves, unused tiles) and keeps the smallest score. The
 * variants without "_for" fix the data type to F32.
 */
#include "ovu/gemm/config.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/overloaded.hpp"

namespace ovu {

// F32 elements take 4 bytes and F16-based types take 2. This is the activation size;
// weight_element_bytes can differ.
std::uint32_t GemmDataType::element_bytes() const { return std::holds_alternative<F32>(value_) ? 4 : 2; }

std::uint32_t GemmDataType::weight_element_bytes() const {
  return std::visit(Overloaded{[](F16) -> std::uint32_t { return 2; },
                               [](F16F8Weights) -> std::uint32_t { return 1; },
                               [](F32) -> std::uint32_t { return 4; }},
                    value_);
}

bool GemmDataType::expands_weights() const { return std::holds_alternative<F16F8Weights>(value_); }

std::int8_t GemmDataType::weight_scale() const {
  const auto* weights = std::get_if<F16F8Weights>(&value_);
  // Types that do not expand weights report a scale of 0.
  return weights == nullptr ? std::int8_t{0} : weights->scale;
}

std::string_view GemmDataType::kernel_name() const {
  // F16F8Weights also maps to gemm_f16.
  return std::holds_alternative<F32>(value_) ? "gemm_f32" : "gemm_f16";
}

std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, const GemmDataType& data_type) {
  // Zero inputs, or columns not a multiple of the column block, yield no candidates. The tile
  // count is only tested for zero here.
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 || tile_count == 0 ||
      columns % block_dimension != 0) {
    return {};
  }
  const std::uint32_t e = data_type.element_bytes();
  // A left block must fit one exchange transfer and an output block 32 KiB.
  const std::uint32_t maximum_rows = std::min(GEMM_MAX_TRANSFER_BYTES / (e * inner_block_dimension),
                                              GEMM_MAX_OUTPUT_BLOCK_BYTES / (e * block_dimension));
  std::vector<std::uint16_t> candidates;
  std::set<std::uint32_t> row_shard_counts;
  for (std::uint32_t target = GEMM_MIN_ROW_SHARD_ROWS; target <= maximum_rows; ++target) {
    // Targets that give the same shard count give the same split. For 100 rows, targets 30 to 33
    // all give 4 shards and only 30 is kept, while 34 gives 3 shards and is kept.
    const std::uint32_t row_shards = ceil_div<std::uint32_t>(rows, target);
    if (rows / row_shards < GEMM_MIN_ROW_SHARD_ROWS) continue;
    if (!row_shard_counts.insert(row_shards).second) continue;
    candidates.push_back(static_cast<std::uint16_t>(target));
  }
  return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                       GemmDataType::f32());
}

std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, const GemmDataType& data_type) {
  const std::vector<std::uint16_t> candidates =
      gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count, data_type);
  // A non-empty list implies non-zero dimensions and tile count.
  if (candidates.empty()) return std::nullopt;
  const std::uint64_t column_blocks = columns / block_dimension;
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  std::optional<std::pair<Key, std::uint16_t>> best;
  for (std::uint16_t target : candidates) {
    const std::uint64_t row_shards = ceil_div<std::uint64_t>(rows, target);
    // Rows in the largest balanced shard: 100 rows in 4 shards give 25.
    const std::uint64_t maximum_rows = ceil_div<std::uint64_t>(rows, row_shards);
    const std::uint64_t output_blocks = row_shards * column_blocks;
    // For example, 4 shards × 2 column blocks = 8 output blocks on 3 tiles: 3 waves, 1 tile
    // unused, key (75, 3, 1).
    const std::uint64_t waves = ceil_div<std::uint64_t>(output_blocks, tile_count);
    const std::uint64_t unused_tiles = waves * tile_count - output_blocks;
    const Key key{waves * maximum_rows, waves, unused_tiles};
    // Strictly smaller only: the earliest (smallest) candidate wins ties.
    if (!best || key < best->first) best.emplace(key, target);
  }
  // best is set because the candidate list is non-empty.
  return best->second;
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                   GemmDataType::f32());
}

std::ostream& operator<<(std::ostream& os, const GemmDataType& value) {
  return std::visit(Overloaded{[&](GemmDataType::F16) -> std::ostream& { return os << "F16"; },
                               [&](GemmDataType::F16F8Weights weights) -> std::ostream& {
                                 return debug::Record(os, "F16F8Weights").field("scale", weights.scale).finish();
                               },
                               [&](GemmDataType::F32) -> std::ostream& { return os << "F32"; }},
                    value.value());
}

std::ostream& operator<<(std::ostream& os, const BlockedGemmConfig& value) {
  return debug::Record(os, "BlockedGemmConfig")
      .field("rows", value.rows)
      .field("inner_dimension", value.inner_dimension)
      .field("columns", value.columns)
      .field("block_dimension", value.block_dimension)
      .field("inner_block_dimension", value.inner_block_dimension)
      .field("row_block_dimension", value.row_block_dimension)
      .field("tile_count", value.tile_count)
      .field("data_base", value.data_base)
      .field("data_limit", value.data_limit)
      .field("data_type", value.data_type)
      .finish();
}

}  // namespace ovu
