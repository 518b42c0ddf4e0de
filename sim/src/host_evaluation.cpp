// Written from the documented numerics with the compiler's own FP16 type, independently of the
// kernel models and their conversion routines.
#include "ovu/sim/host_evaluation.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "ovu/encoder/reference.hpp"

namespace ovu::sim {

namespace {

float half(float value) { return static_cast<float>(static_cast<_Float16>(value)); }

SimError shape_error(std::string message) { return SimError{SimErrorKind::Host, std::move(message), {}, {}}; }

}  // namespace

Result<Matrix> host_gemm_f16(const Matrix& left, const Matrix& right, std::uint64_t inner_block) {
  const std::uint64_t rows = left.rows;
  const std::uint64_t inner = left.columns;
  const std::uint64_t columns = right.columns;
  if (right.rows != inner || left.values.size() != rows * inner || right.values.size() != inner * columns) {
    return std::unexpected(shape_error("FP16 GEMM operands do not agree in shape"));
  }
  if (inner_block == 0 || inner % inner_block != 0) {
    return std::unexpected(shape_error(fmt::format("inner block {} does not divide {}", inner_block, inner)));
  }
  Matrix out{rows, columns, std::vector<float>(rows * columns)};
  std::vector<float> sum(columns);
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* stored = out.values.data() + r * columns;
    for (std::uint64_t first = 0; first < inner; first += inner_block) {
      for (std::uint64_t c = 0; c < columns; ++c) sum[c] = first == 0 ? 0.0F : stored[c];
      for (std::uint64_t k = first; k < first + inner_block; ++k) {
        const float a = half(left.values[r * inner + k]);
        for (std::uint64_t c = 0; c < columns; ++c) sum[c] += a * half(right.values[k * columns + c]);
      }
      for (std::uint64_t c = 0; c < columns; ++c) stored[c] = half(sum[c]);
    }
  }
  return out;
}

Matrix host_expand_f8_weights(const Matrix& weights, int scale) {
  Matrix out = weights;
  for (float& v : out.values) v = half(std::ldexp(v, scale));
  return out;
}

Matrix host_gelu(const Matrix& values, bool f16) {
  Matrix out = values;
  for (float& v : out.values) {
    v = reference::gelu(v);
    if (f16) v = half(v);
  }
  return out;
}

Result<Matrix> host_add_bias_f16(const Matrix& values, const Matrix& bias) {
  if (bias.values.size() != values.columns) return std::unexpected(shape_error("bias does not match the columns"));
  Matrix out = values;
  for (std::uint64_t r = 0; r < values.rows; ++r) {
    for (std::uint64_t c = 0; c < values.columns; ++c) {
      float& v = out.values[r * values.columns + c];
      v = half(half(v) + half(bias.values[c]));
    }
  }
  return out;
}

}  // namespace ovu::sim
