#pragma once
// Plain host evaluations of what the modeled kernels compute, written as ordinary loops from the
// numerics docs/kernels.md defines and not from the models, for comparison with simulated runs.
// FP32 products need none: they equal `reference::matmul` bit for bit.
#include <cstdint>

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

}  // namespace ovu::sim
