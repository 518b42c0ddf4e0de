// Written from the documented numerics with the compiler's own FP16 type, independently of the
// kernel models and their conversion routines.
#include "ovu/sim/host_evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "ovu/encoder/reference.hpp"

namespace ovu::sim {

namespace {

// Rounds a float to FP16 and back, modelling a half-precision value; magnitudes beyond the FP16
// range become infinity.
float half(float value) { return static_cast<float>(static_cast<_Float16>(value)); }

SimError shape_error(std::string message) { return SimError{SimErrorKind::Host, std::move(message), {}, {}}; }

}  // namespace

// Sums each output in blocks of inner_block products. Within a block the sum runs in float; at the
// block's end it is rounded to FP16 and stored, and the next block starts from that rounded value.
// With inner 64 and block 16, each output is rounded four times, so the block size affects the
// result.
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
      // The first block starts from zero, later ones from the FP16 value the previous block
      // stored.
      for (std::uint64_t c = 0; c < columns; ++c) sum[c] = first == 0 ? 0.0F : stored[c];
      for (std::uint64_t k = first; k < first + inner_block; ++k) {
        // Operands are rounded to FP16 as they are read, so the inputs need not already be FP16
        // values.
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
  // ldexp scales by 2^scale exactly, with a negative scale dividing; only the final rounding to
  // FP16 can lose precision.
  for (float& v : out.values) v = half(std::ldexp(v, scale));
  return out;
}

Matrix host_gelu(const Matrix& values, bool f16) {
  Matrix out = values;
  for (float& v : out.values) {
    v = reference::gelu(v);
    // Only the FP16 variant rounds; otherwise the float result of reference::gelu is kept.
    if (f16) v = half(v);
  }
  return out;
}

Result<Matrix> host_add_bias_f16(const Matrix& values, const Matrix& bias) {
  // Requires one bias value per column; how the bias values are arranged in rows is not checked.
  if (bias.values.size() != values.columns) return std::unexpected(shape_error("bias does not match the columns"));
  Matrix out = values;
  for (std::uint64_t r = 0; r < values.rows; ++r) {
    for (std::uint64_t c = 0; c < values.columns; ++c) {
      float& v = out.values[r * values.columns + c];
      // Both addends are rounded to FP16 before the float add, and the sum is rounded again.
      v = half(half(v) + half(bias.values[c]));
    }
  }
  return out;
}

}  // namespace ovu::sim

namespace ovu::sim {

// Normalises each row on its own. Mean and variance of the FP16-rounded values accumulate in
// float, and the variance divides by n. Scale and shift come from the first and second rows of
// affine.
Result<Matrix> host_layer_norm_affine_f16(const Matrix& values, const Matrix& affine, std::uint32_t epsilon_q30) {
  const std::uint64_t n = values.columns;
  // Rejecting n == 0 here also keeps the divisions by n below away from zero.
  if (affine.rows != 2 || affine.columns != n || n == 0) {
    return std::unexpected(shape_error("the affine rows do not match the columns"));
  }
  // Fixed point with 30 fractional bits: dividing by 2^30 turns 1048576 into 1/1024.
  const float epsilon = static_cast<float>(epsilon_q30) / 1073741824.0F;
  Matrix out = values;
  for (std::uint64_t r = 0; r < values.rows; ++r) {
    float* row = out.values.data() + r * n;
    float total = 0.0F;
    for (std::uint64_t c = 0; c < n; ++c) total = total + half(row[c]);
    const float mean = total / static_cast<float>(n);
    float squares = 0.0F;
    for (std::uint64_t c = 0; c < n; ++c) {
      const float d = half(row[c]) - mean;
      squares = squares + d * d;
    }
    const float denominator = std::sqrt(squares / static_cast<float>(n) + epsilon);
    const float inverse = 1.0F / denominator;
    for (std::uint64_t c = 0; c < n; ++c) {
      const float scaled = (half(row[c]) - mean) * inverse;
      const float shifted = scaled * half(affine.values[c]) + half(affine.values[n + c]);
      row[c] = half(shifted);
    }
  }
  return out;
}

Result<Matrix> host_add_f16(const Matrix& left, const Matrix& right) {
  if (left.rows != right.rows || left.columns != right.columns) {
    return std::unexpected(shape_error("the addends differ in shape"));
  }
  Matrix out = left;
  // Each addend is rounded to FP16, summed in float, and the sum rounded again.
  for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] = half(half(left.values[i]) + half(right.values[i]));
  return out;
}

// Computes attention head by head over column slices of width hidden / heads, taking the keys in
// the given blocks. Each block's scores and weights are rounded to FP16. The running output and
// weight sum are rescaled whenever a later block raises the maximum score.
Result<Matrix> host_flash_attention_f16(const Matrix& query, const Matrix& key, const Matrix& value,
                                        std::uint64_t heads, const std::vector<std::uint64_t>& key_blocks) {
  const std::uint64_t hidden = query.columns;
  if (heads == 0 || hidden % heads != 0 || key.columns != hidden || value.columns != hidden ||
      key.rows != value.rows) {
    return std::unexpected(shape_error("attention operands do not agree in shape or heads"));
  }
  // The blocks must be nonempty and add up exactly to the key rows, as blocks {64, 64, 32} do for
  // 160 keys.
  std::uint64_t covered = 0;
  for (const std::uint64_t rows : key_blocks) {
    if (rows == 0) return std::unexpected(shape_error("an empty key block"));
    covered += rows;
  }
  if (covered != key.rows) return std::unexpected(shape_error("the key blocks do not cover the keys"));
  const std::uint64_t d = hidden / heads;
  // The 1/sqrt(d) scale is applied inside the exponent, after the maximum is subtracted, not to
  // the stored scores.
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  Matrix out{query.rows, hidden, std::vector<float>(query.rows * hidden)};
  std::vector<float> block_scores;
  std::vector<float> block_weights;
  std::vector<float> result(d);
  for (std::uint64_t h = 0; h < heads; ++h) {
    const std::uint64_t c0 = h * d;
    for (std::uint64_t i = 0; i < query.rows; ++i) {
      // Both are set from the first block before they are read, so the zero starting values are
      // never used.
      float running_max = 0.0F;
      float running_sum = 0.0F;
      std::uint64_t first_key = 0;
      for (std::size_t b = 0; b < key_blocks.size(); ++b) {
        const std::uint64_t n = key_blocks[b];
        // Scores of this block, rounded to FP16.
        block_scores.assign(n, 0.0F);
        for (std::uint64_t j = 0; j < n; ++j) {
          float dot = 0.0F;
          for (std::uint64_t k = 0; k < d; ++k) {
            dot = dot + half(query.values[i * hidden + c0 + k]) * half(key.values[(first_key + j) * hidden + c0 + k]);
          }
          block_scores[j] = half(dot);
        }
        // Each block has at least one key, so block_scores[0] exists.
        float block_max = block_scores[0];
        for (std::uint64_t j = 1; j < n; ++j) block_max = std::max(block_max, block_scores[j]);
        block_weights.assign(n, 0.0F);
        float block_sum = 0.0F;
        for (std::uint64_t j = 0; j < n; ++j) {
          // Subtracting the block maximum keeps each exponent at or below 0, so every weight is at
          // most 1.
          block_weights[j] = half(std::exp((block_scores[j] - block_max) * scale));
          block_sum = block_sum + block_weights[j];
        }
        // This block's weighted values, summed over its keys in order.
        for (std::uint64_t k = 0; k < d; ++k) {
          float weighted = 0.0F;
          for (std::uint64_t j = 0; j < n; ++j) {
            weighted = weighted + block_weights[j] * half(value.values[(first_key + j) * hidden + c0 + k]);
          }
          if (b == 0) {
            result[k] = weighted;
          } else {
            // running_max is updated only after all d columns, so every column of this block uses
            // the same rescale factors.
            const float new_max = std::max(running_max, block_max);
            // For example, running_max 3 and block_max 5 give new_max 5, keep = exp(−2·scale) and
            // add = 1, shrinking the earlier partial output to the new maximum.
            const float keep = std::exp((running_max - new_max) * scale);
            const float add = std::exp((block_max - new_max) * scale);
            result[k] = result[k] * keep + weighted * add;
          }
        }
        if (b == 0) {
          running_max = block_max;
          running_sum = block_sum;
        } else {
          const float new_max = std::max(running_max, block_max);
          const float keep = std::exp((running_max - new_max) * scale);
          const float add = std::exp((block_max - new_max) * scale);
          // The weight sum is rescaled by the same factors as the output, so the final division
          // normalises consistently.
          running_sum = running_sum * keep + block_sum * add;
          running_max = new_max;
        }
        first_key += n;
      }
      // result stays in float across blocks and is rounded to FP16 only here, after dividing by
      // the total weight.
      for (std::uint64_t k = 0; k < d; ++k) out.values[i * hidden + c0 + k] = half(result[k] / running_sum);
    }
  }
  return out;
}

}  // namespace ovu::sim
