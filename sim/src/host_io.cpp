/*
 * Moves matrices between host floats and tile memory on the card, one block placement at a time.
 * write_blocks checks the matrix size first. Then, for each placement, it checks the block lies
 * inside the matrix, asks the card for the block's byte span, and stores each element at the
 * offset element_index gives, converted to the form's element format. read_blocks runs the same
 * path in reverse. The first failing block stops either loop, so blocks written before it stay
 * written.
 */
#include "ovu/sim/host_io.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ovu/sim/numbers.hpp"

namespace ovu::sim {

std::ostream& operator<<(std::ostream& os, ElementFormat format) {
  switch (format) {
    case ElementFormat::F32:
      return os << "F32";
    case ElementFormat::F16:
      return os << "F16";
    case ElementFormat::F8F143:
      return os << "F8F143";
  }
  // Reached only for a value outside the three named formats; it prints the raw number.
  return os << "ElementFormat(" << static_cast<int>(format) << ")";
}

std::ostream& operator<<(std::ostream& os, const BlockForm& form) {
  return os << "BlockForm { element: " << form.element << ", panel_columns: " << form.panel_columns << " }";
}

std::uint32_t element_bytes(ElementFormat format) {
  switch (format) {
    case ElementFormat::F32:
      return 4;
    case ElementFormat::F16:
      return 2;
    case ElementFormat::F8F143:
      return 1;
  }
  // A value outside the named formats is sized as 4 bytes.
  return 4;
}

// With panel_columns zero the block is plain row-major. Otherwise the columns form panels of
// panel_columns, each stored row-major at its own width, and the last panel may be narrower.
// Example: rows 4, columns 20, panels of 8, element (1, 17) is in panel 2 with first 16 and width
// min(8, 4) = 4, giving 16·4 + 1·4 + 1 = 69.
std::uint64_t element_index(const BlockForm& form, std::uint64_t rows, std::uint64_t columns, std::uint64_t row,
                            std::uint64_t column) {
  if (form.panel_columns == 0) return row * columns + column;
  const std::uint64_t panel = column / form.panel_columns;
  const std::uint64_t first = panel * form.panel_columns;
  const std::uint64_t width = std::min<std::uint64_t>(form.panel_columns, columns - first);
  return first * rows + row * width + (column - first);
}

namespace {

// A format outside the switch writes nothing.
void store(ElementFormat format, std::byte* at, float value) {
  switch (format) {
    case ElementFormat::F32:
      std::memcpy(at, &value, 4);
      return;
    case ElementFormat::F16: {
      const std::uint16_t bits = f32_to_f16(value);
      std::memcpy(at, &bits, 2);
      return;
    }
    case ElementFormat::F8F143:
      *at = static_cast<std::byte>(f32_to_f8_f143(value));
      return;
  }
}

float load(ElementFormat format, const std::byte* at) {
  switch (format) {
    case ElementFormat::F32: {
      float value = 0;
      std::memcpy(&value, at, 4);
      return value;
    }
    case ElementFormat::F16: {
      std::uint16_t bits = 0;
      std::memcpy(&bits, at, 2);
      return f16_to_f32(bits);
    }
    case ElementFormat::F8F143:
      return f8_f143_to_f32(static_cast<std::uint8_t>(*at));
  }
  // A format outside the switch reads as zero.
  return 0;
}

Status check_inside(const BlockPlacement& b, std::uint64_t rows, std::uint64_t columns) {
  // The sums are taken in 64 bits, so a start plus a count cannot wrap and slip past the check.
  if (std::uint64_t{b.row_start} + b.rows > rows || std::uint64_t{b.column_start} + b.columns > columns) {
    return std::unexpected(SimError{
        SimErrorKind::Host,
        fmt::format("block of tensor {} (rows {}..{}, columns {}..{}) lies outside the {} x {} matrix", b.tensor.value,
                    b.row_start, b.row_start + b.rows, b.column_start, b.column_start + b.columns, rows, columns),
        {},
        b.tile});
  }
  return {};
}

std::uint64_t block_bytes(const BlockPlacement& b, const BlockForm& form) {
  // Panels pack densely, so a block takes rows × columns × element width bytes whatever its panel
  // width. For example, 16 × 16 F16 is 512 bytes.
  return std::uint64_t{b.rows} * b.columns * element_bytes(form.element);
}

}  // namespace

Status write_blocks(Card& card, const Matrix& matrix, const std::vector<BlockPlacement>& blocks, const BlockForm& form) {
  if (matrix.values.size() != matrix.rows * matrix.columns) {
    return std::unexpected(SimError{SimErrorKind::Host,
                                    fmt::format("matrix holds {} values, not {} x {}", matrix.values.size(),
                                                matrix.rows, matrix.columns),
                                    {},
                                    {}});
  }
  const std::uint32_t width = element_bytes(form.element);
  for (const BlockPlacement& b : blocks) {
    if (auto inside = check_inside(b, matrix.rows, matrix.columns); !inside) return inside;
    auto bytes = card.span(b.tile, b.address, block_bytes(b, form));
    if (!bytes) return std::unexpected(bytes.error());
    for (std::uint64_t r = 0; r < b.rows; ++r) {
      // The block's own rows and columns are the extents passed to element_index, so the panel
      // layout is local to each block.
      const float* row = matrix.values.data() + (b.row_start + r) * matrix.columns + b.column_start;
      for (std::uint64_t c = 0; c < b.columns; ++c) {
        store(form.element, bytes->data() + element_index(form, b.rows, b.columns, r, c) * width, row[c]);
      }
    }
  }
  return {};
}

Result<Matrix> read_blocks(const Card& card, const std::vector<BlockPlacement>& blocks, const BlockForm& form,
                           std::uint64_t rows, std::uint64_t columns) {
  // Cells that no block covers stay NaN, so gaps show up. Where blocks overlap, the later block
  // wins.
  Matrix matrix{rows, columns, std::vector<float>(rows * columns, std::numeric_limits<float>::quiet_NaN())};
  const std::uint32_t width = element_bytes(form.element);
  for (const BlockPlacement& b : blocks) {
    if (auto inside = check_inside(b, rows, columns); !inside) return std::unexpected(inside.error());
    auto bytes = card.span(b.tile, b.address, block_bytes(b, form));
    if (!bytes) return std::unexpected(bytes.error());
    for (std::uint64_t r = 0; r < b.rows; ++r) {
      float* row = matrix.values.data() + (b.row_start + r) * columns + b.column_start;
      for (std::uint64_t c = 0; c < b.columns; ++c) {
        row[c] = load(form.element, bytes->data() + element_index(form, b.rows, b.columns, r, c) * width);
      }
    }
  }
  return matrix;
}

}  // namespace ovu::sim
