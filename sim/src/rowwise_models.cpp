// Models of the row-wise kernels: the affine layer norm and the FP16 residual add.
// docs/kernels.md is the definition these follow, operation for operation.
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "kernel_models.hpp"
#include "ovu/sim/kernels.hpp"

namespace ovu::sim::detail {

// "layer_norm_affine_f16": shape [rows, columns], arguments [rows, columns, epsilon_q30].
// Input 0: rows × columns FP16 row-major; input 1: the affine block, scale row then shift row.
Status layer_norm_affine_f16(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const auto [rows, columns, unused] = e;
  const auto& a = call.command.arguments;
  if (a.size() != 3 || a[0] != rows || a[1] != columns) {
    return std::unexpected(
        kernel_error(call, fmt::format("needs the arguments [{}, {}, epsilon_q30] for its shape", rows, columns)));
  }
  const float epsilon = std::ldexp(static_cast<float>(a[2]), -30);
  OVU_ASSIGN_OR_RETURN(const auto in, input_bytes(call, 0, rows * columns * 2));
  OVU_ASSIGN_OR_RETURN(const auto affine, input_bytes(call, 1, 2 * columns * 2));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * columns * 2));
  Scratch& s = call.scratch;
  load_f16(in, s.left);
  load_f16(affine, s.right);
  const float* scale = s.right.data();
  const float* shift = s.right.data() + columns;
  const auto count = static_cast<float>(columns);
  s.accumulator.resize(rows * columns);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* x = s.left.data() + r * columns;
    float sum = 0.0F;
    for (std::uint64_t c = 0; c < columns; ++c) sum += x[c];
    const float mean = sum / count;
    float squares = 0.0F;
    for (std::uint64_t c = 0; c < columns; ++c) {
      const float centred = x[c] - mean;
      squares += centred * centred;
    }
    const float variance = squares / count;
    const float inverse = 1.0F / std::sqrt(variance + epsilon);
    float* y = s.accumulator.data() + r * columns;
    for (std::uint64_t c = 0; c < columns; ++c) {
      const float normalised = (x[c] - mean) * inverse;
      y[c] = normalised * scale[c] + shift[c];
    }
  }
  store_f16(s.accumulator, out);
  return {};
}

// "add_f16": shape [rows, columns], arguments split rows × columns / 2 units (32-bit words).
// output = FP16(input0 + input1) element by element, the sum in float.
Status add_f16(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const std::uint64_t elements = e[0] * e[1];
  if (elements % 2 != 0) return std::unexpected(kernel_error(call, "needs an even number of elements"));
  OVU_TRY(check_worker_split(call, elements / 2));
  OVU_ASSIGN_OR_RETURN(const auto left, input_bytes(call, 0, elements * 2));
  OVU_ASSIGN_OR_RETURN(const auto right, input_bytes(call, 1, elements * 2));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, elements * 2));
  Scratch& s = call.scratch;
  load_f16(left, s.left);
  load_f16(right, s.right);
  for (std::uint64_t i = 0; i < elements; ++i) s.left[i] += s.right[i];
  store_f16(s.left, out);
  return {};
}

}  // namespace ovu::sim::detail
