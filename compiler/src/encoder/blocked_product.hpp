#pragma once
// Cache-blocked matrix product for the host reference, bit-identical to the straightforward
// loop: every output element starts at +0.0 and adds left(r, k) × right(k, c) for k ascending,
// each multiply and each add rounded on its own. Speed comes only from the loop order (a tile
// of outputs accumulates at once while k walks forward, so independent outputs fill the vector
// lanes), from copying blocks of the right operand into contiguous panels, and from blocking
// over k, columns and rows so those panels stay in cache. A partial sum parked in the output
// between k blocks is an exact float, so splitting k changes nothing.
#include <cstddef>

namespace ovu::reference::detail {

// A read-only matrix in memory: element (i, j) is data[i * row_stride + j * column_stride].
struct MatrixIn {
  const float* data = nullptr;
  std::size_t row_stride = 0;
  std::size_t column_stride = 1;
};

// A writable matrix: element (i, j) is data[i * row_stride + j].
struct MatrixOut {
  float* data = nullptr;
  std::size_t row_stride = 0;
};

// Floats of scratch one caller of `multiply` provides (the packed right-operand block).
std::size_t product_scratch_floats();

// out(r, c) for r < rows, c < columns becomes the sum over k < inner, ascending, of
// left(r, k) × right(k, c); zero when inner is 0. `left` must have column stride 1.
void multiply(MatrixIn left, MatrixIn right, MatrixOut out, std::size_t rows, std::size_t inner, std::size_t columns,
              float* scratch);

}  // namespace ovu::reference::detail
