#include "encoder/blocked_product.hpp"

#include <algorithm>
#include <cstring>

namespace ovu::reference::detail {

namespace {

// A micro tile is MR rows by NR columns of outputs held in registers; NR floats form one lane
// vector. KC × NC floats of the right operand are packed at a time (NR-column panels, row by
// row inside a panel) and reused by every row of the left operand.
constexpr std::size_t MR = 6;
constexpr std::size_t NR = 8;
constexpr std::size_t KC = 256;
constexpr std::size_t NC = 512;
static_assert(NC % NR == 0);

// Lane-wise float arithmetic: each lane is an independent output, so a lane operation is
// exactly the scalar operation on each of them.
using Lanes = float __attribute__((vector_size(NR * sizeof(float))));

// Copies right(k0 + k, c0 + j) for k < depth, j < width into NR-wide panels, padding the last
// panel's missing columns with zeros (their sums are computed and never stored).
void pack_right(MatrixIn right, std::size_t k0, std::size_t c0, std::size_t depth, std::size_t width, float* packed) {
  for (std::size_t panel = 0; panel * NR < width; ++panel) {
    const std::size_t columns = std::min(NR, width - panel * NR);
    float* destination = packed + panel * NR * depth;
    for (std::size_t k = 0; k < depth; ++k) {
      const float* source = right.data + (k0 + k) * right.row_stride + (c0 + panel * NR) * right.column_stride;
      float* row = destination + k * NR;
      if (right.column_stride == 1) {
        std::memcpy(row, source, columns * sizeof(float));
      } else {
        for (std::size_t j = 0; j < columns; ++j) row[j] = source[j * right.column_stride];
      }
      for (std::size_t j = columns; j < NR; ++j) row[j] = 0.0F;
    }
  }
}

// M rows (M <= MR) by one panel: out(i, j) for j < width accumulates over `depth` steps of k,
// starting from +0.0 when `first`, else from the partial sums already in `out`.
template <std::size_t M>
void micro_tile(const float* left, std::size_t left_stride, const float* panel, std::size_t depth, MatrixOut out,
                std::size_t width, bool first) {
  Lanes sums[M];
  for (std::size_t i = 0; i < M; ++i) {
    float start[NR] = {};
    if (!first) std::memcpy(start, out.data + i * out.row_stride, width * sizeof(float));
    std::memcpy(&sums[i], start, sizeof start);
  }
  for (std::size_t k = 0; k < depth; ++k) {
    Lanes b;
    std::memcpy(&b, panel + k * NR, sizeof b);
    for (std::size_t i = 0; i < M; ++i) sums[i] = (left[i * left_stride + k] * b) + sums[i];
  }
  for (std::size_t i = 0; i < M; ++i) {
    float result[NR];
    std::memcpy(result, &sums[i], sizeof result);
    std::memcpy(out.data + i * out.row_stride, result, width * sizeof(float));
  }
}

using MicroTile = void (*)(const float*, std::size_t, const float*, std::size_t, MatrixOut, std::size_t, bool);

constexpr MicroTile MICRO_TILES[MR + 1] = {nullptr,         micro_tile<1>, micro_tile<2>, micro_tile<3>,
                                           micro_tile<4>,   micro_tile<5>, micro_tile<6>};
static_assert(MR == 6);

}  // namespace

std::size_t product_scratch_floats() { return KC * NC; }

void multiply(MatrixIn left, MatrixIn right, MatrixOut out, std::size_t rows, std::size_t inner, std::size_t columns,
              float* scratch) {
  if (inner == 0) {
    for (std::size_t r = 0; r < rows; ++r) std::fill_n(out.data + r * out.row_stride, columns, 0.0F);
    return;
  }
  for (std::size_t c0 = 0; c0 < columns; c0 += NC) {
    const std::size_t width = std::min(NC, columns - c0);
    for (std::size_t k0 = 0; k0 < inner; k0 += KC) {
      const std::size_t depth = std::min(KC, inner - k0);
      pack_right(right, k0, c0, depth, width, scratch);
      // One panel (in L1) meets every row of the block in turn.
      for (std::size_t panel = 0; panel * NR < width; ++panel) {
        const float* packed = scratch + panel * NR * depth;
        const std::size_t panel_width = std::min(NR, width - panel * NR);
        for (std::size_t r0 = 0; r0 < rows; r0 += MR) {
          const MatrixOut tile{out.data + r0 * out.row_stride + c0 + panel * NR, out.row_stride};
          MICRO_TILES[std::min(MR, rows - r0)](left.data + r0 * left.row_stride + k0, left.row_stride, packed, depth,
                                               tile, panel_width, k0 == 0);
        }
      }
    }
  }
}

}  // namespace ovu::reference::detail
