#pragma once
// Host data in and out of the card: a logical matrix written into, or read back from, the tiles
// and addresses a list of block placements names, in a stated block form.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/schedule.hpp"
#include "ovu/sim/card.hpp"

namespace ovu::sim {

enum class ElementFormat : std::uint8_t { F32, F16, F8F143 };
std::ostream& operator<<(std::ostream& os, ElementFormat format);
[[nodiscard]] std::uint32_t element_bytes(ElementFormat format);

// How a block's elements lie in its bytes. With `panel_columns` 0 the block is row-major. With
// 8 or 16 its columns are cut into panels of that many (the last panel keeps what remains), each
// panel row-major over the block's rows, the panels one after another.
struct BlockForm {
  ElementFormat element = ElementFormat::F32;
  std::uint16_t panel_columns = 0;
  bool operator==(const BlockForm&) const = default;
};
std::ostream& operator<<(std::ostream& os, const BlockForm& form);

// The forms the planners' kernels read and write (docs/kernels.md).
inline constexpr BlockForm ROW_MAJOR_F32{ElementFormat::F32, 0};  // FP32 B blocks, accumulators, C blocks
inline constexpr BlockForm A8_F32{ElementFormat::F32, 8};         // FP32 GEMM left operand
inline constexpr BlockForm C16{ElementFormat::F16, 0};            // FP16 B blocks, accumulators, C blocks
inline constexpr BlockForm A16{ElementFormat::F16, 16};           // FP16 GEMM left operand, A16 row shards
inline constexpr BlockForm F8_F143_WEIGHTS{ElementFormat::F8F143, 0};  // FP8 B blocks

// Index of element (row, column) of a rows × columns block in the form's element order.
[[nodiscard]] std::uint64_t element_index(const BlockForm& form, std::uint64_t rows, std::uint64_t columns,
                                          std::uint64_t row, std::uint64_t column);

// A host matrix, row-major.
struct Matrix {
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::vector<float> values;  // rows × columns
  bool operator==(const Matrix&) const = default;
};

// Writes every block's part of `matrix`, converted to the form's element format (rounding to
// nearest, ties to even). Refuses a block that lies outside the matrix or whose bytes run outside
// its tile's SRAM; blocks before it have been written then.
[[nodiscard]] Status write_blocks(Card& card, const Matrix& matrix, const std::vector<BlockPlacement>& blocks,
                                  const BlockForm& form);
// Reads a rows × columns matrix back from the blocks; elements no block covers are NaN.
[[nodiscard]] Result<Matrix> read_blocks(const Card& card, const std::vector<BlockPlacement>& blocks,
                                         const BlockForm& form, std::uint64_t rows, std::uint64_t columns);

}  // namespace ovu::sim
