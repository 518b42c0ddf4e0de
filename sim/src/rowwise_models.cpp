// Models of the row-wise kernels: the affine layer norm (row-major or A16 output), the FP16 residual
// add, and the residual add of a C16 block into a row-major row shard.
// docs/kernels.md is the definition these follow, operation for operation.
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "kernel_models.hpp"
#include "ovu/sim/host_io.hpp"
#include "ovu/sim/kernels.hpp"

namespace ovu::sim::detail {

namespace {

// "layer_norm_affine_f16" and "layer_norm_affine_f16_to_a16": shape [rows, columns], arguments
// [rows, columns, epsilon_q30]. Input 0: rows × columns FP16 row-major; input 1: the affine block,
// scale row then shift row. The output is row-major, or in panels of 16 columns (A16).
Status layer_norm_affine(const KernelCall& call, const BlockForm& output_form) {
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
  if (output_form == C16) {
    store_f16(s.accumulator, out);
    return {};
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      const std::uint16_t bits = float_to_half(s.accumulator[r * columns + c]);
      std::memcpy(out.data() + 2 * element_index(output_form, rows, columns, r, c), &bits, 2);
    }
  }
  return {};
}

}  // namespace

Status layer_norm_affine_f16(const KernelCall& call) { return layer_norm_affine(call, C16); }
Status layer_norm_affine_f16_to_a16(const KernelCall& call) { return layer_norm_affine(call, A16); }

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

// "add_f16_c16_to_row_major": shape [rows, columns] (the C16 block), arguments [rows, first column,
// width]. Input 0 and the output: `rows` rows of a row-major row shard `width` columns wide; input
// 1: the block, rows × columns FP16 row-major. Columns first … first + columns − 1 of every shard
// row become FP16(shard + block), the sum in float; the shard's other columns stay as they are.
Status add_f16_c16_to_row_major(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const auto [rows, columns, unused] = e;
  const auto& a = call.command.arguments;
  if (a.size() != 3 || a[0] != rows || std::uint64_t{a[1]} + columns > a[2]) {
    return std::unexpected(kernel_error(
        call, fmt::format("needs the arguments [{}, first column, width] with first column + {} within the width", rows,
                          columns)));
  }
  const std::uint64_t first = a[1];
  const std::uint64_t width = a[2];
  OVU_ASSIGN_OR_RETURN(const auto shard, input_bytes(call, 0, rows * width * 2));
  OVU_ASSIGN_OR_RETURN(const auto block, input_bytes(call, 1, rows * columns * 2));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * width * 2));
  Scratch& s = call.scratch;
  load_f16(shard, s.left);
  load_f16(block, s.right);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      const std::uint16_t bits = float_to_half(s.left[r * width + first + c] + s.right[r * columns + c]);
      std::memcpy(out.data() + 2 * (r * width + first + c), &bits, 2);
    }
  }
  return {};
}

}  // namespace ovu::sim::detail
