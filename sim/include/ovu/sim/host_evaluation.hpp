#pragma once
// Plain host evaluations of what the modeled kernels compute, written as ordinary loops from the
// numerics docs/kernels.md defines and not from the models, for comparison with simulated runs.
// FP32 products need none: they equal `reference::matmul` bit for bit.
#include <cstdint>
#include <vector>

#include "ovu/sim/error.hpp"
#include "ovu/sim/host_io.hpp"

namespace ovu::sim {

// left (rows × inner) × right (inner × columns) as the FP16 GEMM kernels compute it over inner
// blocks of `inner_block`: each element sums products in float for k ascending within a block,
// starting from +0.0 for the first block and from the FP16 value stored after the previous one,
// and is rounded to FP16 at the end of every block. Operand values are taken as FP16.
// Fails when the shapes do not agree or `inner_block` does not divide the inner extent.
[[nodiscard]] Result<Matrix> host_gemm_f16(const Matrix& left, const Matrix& right, std::uint64_t inner_block);

// Each f143 weight value times 2^scale, rounded to FP16: the expanded FP16 weights.
[[nodiscard]] Matrix host_expand_f8_weights(const Matrix& weights, int scale);

// GELU (the host reference's tanh form) of every element, in float; with `f16` each result is
// rounded to FP16.
[[nodiscard]] Matrix host_gelu(const Matrix& values, bool f16);

// FP16(values[r, c] + bias[c]) with the sum in float.
[[nodiscard]] Result<Matrix> host_add_bias_f16(const Matrix& values, const Matrix& bias);

// The affine layer norm of every row: statistics in float (sums in column order, then divided by
// the column count), epsilon = epsilon_q30 × 2^-30, y = ((x - mean) × (1 / sqrt(variance +
// epsilon))) × scale + shift rounded to FP16; `affine` holds the scale row then the shift row.
[[nodiscard]] Result<Matrix> host_layer_norm_affine_f16(const Matrix& values, const Matrix& affine,
                                                        std::uint32_t epsilon_q30);

// FP16(left + right) element by element, the sum in float.
[[nodiscard]] Result<Matrix> host_add_f16(const Matrix& left, const Matrix& right);

// Multi-head attention of one sequence as the flash-attention kernels compute it: `query`
// (query rows × hidden), `key` and `value` (key rows × hidden) taken as FP16, `heads` heads of
// hidden / heads columns side by side, the key rows cut into consecutive blocks of the given row
// counts and merged block after block with the online softmax. Returns query rows × hidden FP16
// values. Fails when the shapes, the heads or the blocks do not agree.
[[nodiscard]] Result<Matrix> host_flash_attention_f16(const Matrix& query, const Matrix& key, const Matrix& value,
                                                      std::uint64_t heads,
                                                      const std::vector<std::uint64_t>& key_blocks);

}  // namespace ovu::sim
