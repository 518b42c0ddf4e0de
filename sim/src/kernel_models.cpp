// Models of the kernels the GEMM family emits. docs/kernels.md is the definition these follow:
// block forms, summation order and every rounding.
#include "kernel_models.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ovu/kernels.hpp"
#include "ovu/sim/host_io.hpp"
#include "ovu/sim/kernels.hpp"
#include "ovu/sim/numbers.hpp"

namespace ovu::sim::detail {

SimError kernel_error(const KernelCall& call, const std::string& what) {
  return SimError{SimErrorKind::Kernel,
                  fmt::format("phase {}, tile {}: kernel \"{}\" {}", call.lowered.phase, call.tile,
                              call.command.specialization.operation, what),
                  call.lowered.phase, call.tile};
}

Result<std::span<const std::byte>> input_bytes(const KernelCall& call, std::size_t operand, std::uint64_t size) {
  if (operand >= call.lowered.input_addresses.size()) {
    return std::unexpected(kernel_error(call, fmt::format("has no input {}", operand)));
  }
  const std::uint32_t address = call.lowered.input_addresses[operand];
  auto bytes = std::as_const(call.card).span(call.tile, address, size);
  if (!bytes) {
    return std::unexpected(kernel_error(
        call, fmt::format("reads {} bytes of input {} (tensor {}) at 0x{:x}, outside tile SRAM", size, operand,
                          call.command.inputs[operand].value, address)));
  }
  return bytes;
}

Result<std::span<std::byte>> output_bytes(const KernelCall& call, std::uint64_t size) {
  auto bytes = call.card.span(call.tile, call.lowered.output_address, size);
  if (!bytes) {
    return std::unexpected(kernel_error(call, fmt::format("writes {} bytes of tensor {} at 0x{:x}, outside tile SRAM",
                                                          size, call.command.output.value, call.lowered.output_address)));
  }
  return bytes;
}

// The shape's extents; fails unless it has `rank` non-zero extents that fit 32 bits.
Result<std::array<std::uint64_t, 3>> extents(const KernelCall& call, std::size_t rank) {
  const auto& shape = call.command.specialization.shape;
  if (shape.size() != rank) {
    return std::unexpected(kernel_error(call, fmt::format("needs a shape of {} extents, has {}", rank, shape.size())));
  }
  std::array<std::uint64_t, 3> e{1, 1, 1};
  for (std::size_t i = 0; i < rank; ++i) {
    if (shape[i] == 0 || shape[i] > 0xFFFFFFFFULL) {
      return std::unexpected(kernel_error(call, fmt::format("has shape extent {} out of range", shape[i])));
    }
    e[i] = shape[i];
  }
  return e;
}

// Arguments [n, n / 6, n mod 6] with n = `units`.
Status check_worker_split(const KernelCall& call, std::uint64_t units) {
  const auto& a = call.command.arguments;
  if (a.size() != 3 || a[0] != units || a[1] != units / TILE_WORKERS || a[2] != units % TILE_WORKERS) {
    return std::unexpected(kernel_error(call, fmt::format("needs the arguments [{}, {}, {}] for {} units of work",
                                                          units, units / TILE_WORKERS, units % TILE_WORKERS, units)));
  }
  return {};
}

void load_f32(std::span<const std::byte> bytes, std::vector<float>& out) {
  out.resize(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
}

const float* f16_values() {
  static const std::vector<float> table = [] {
    std::vector<float> t(0x10000);
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) t[bits] = f16_to_f32(static_cast<std::uint16_t>(bits));
    return t;
  }();
  return table.data();
}

void load_f16(std::span<const std::byte> bytes, std::vector<float>& out) {
  out.resize(bytes.size() / 2);
  const float* values = f16_values();
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes.data() + 2 * i, 2);
    out[i] = values[bits];
  }
}

void store_f16(const std::vector<float>& values, std::span<std::byte> bytes) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t bits = float_to_half(values[i]);
    std::memcpy(bytes.data() + 2 * i, &bits, 2);
  }
}

namespace {

// A strip of N output columns kept in registers, row by row, over the whole inner extent:
// `right` and `accumulator` point at the strip's first column of rows `stride` wide. The same
// products and sums in the same order as the plain loop below.
template <std::uint64_t N>
[[gnu::always_inline]] inline void accumulate_strip(const float* left, const float* right, float* accumulator,
                                                    std::uint64_t rows, std::uint64_t inner, std::uint64_t stride) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    float sums[N];
    std::memcpy(sums, accumulator + r * stride, sizeof sums);
    const float* a = left + r * inner;
    for (std::uint64_t k = 0; k < inner; ++k) {
      const float factor = a[k];
      const float* b = right + k * stride;
      for (std::uint64_t c = 0; c < N; ++c) sums[c] += factor * b[c];
    }
    std::memcpy(accumulator + r * stride, sums, sizeof sums);
  }
}

}  // namespace

// accumulator[r, c] += left[r, k] × right[k, c] for k ascending, each product and each sum
// rounded to float on its own. `left` is row-major here (the model unpacks the panels first).
// Compiled for AVX2 where the host has it and for the baseline otherwise: the lanes are
// independent outputs and nothing is fused, so both give the same bits. Widths in whole multiples
// of 16 (all the planners use) go in strips of at most 64 columns whose sums stay in registers.
__attribute__((target_clones("avx2", "default"))) void multiply_accumulate(const float* left, const float* right,
                                                                          float* accumulator, std::uint64_t rows,
                                                                          std::uint64_t inner, std::uint64_t columns) {
  if (columns % 16 == 0) {
    for (std::uint64_t first = 0; first < columns; first += 64) {
      const float* b = right + first;
      float* out = accumulator + first;
      switch (std::min<std::uint64_t>(columns - first, 64)) {
        case 16: accumulate_strip<16>(left, b, out, rows, inner, columns); break;
        case 32: accumulate_strip<32>(left, b, out, rows, inner, columns); break;
        case 48: accumulate_strip<48>(left, b, out, rows, inner, columns); break;
        default: accumulate_strip<64>(left, b, out, rows, inner, columns); break;
      }
    }
    return;
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* out = accumulator + r * columns;
    const float* a = left + r * inner;
    for (std::uint64_t k = 0; k < inner; ++k) {
      const float factor = a[k];
      const float* b = right + k * columns;
      for (std::uint64_t c = 0; c < columns; ++c) out[c] += factor * b[c];
    }
  }
}

namespace {

// Unpacks a rows × inner left block stored in panels of `panel` columns into row-major order.
void unpack_panels(const std::vector<float>& packed, std::vector<float>& row_major, std::uint64_t rows,
                   std::uint64_t inner, std::uint16_t panel) {
  row_major.resize(rows * inner);
  const BlockForm form{ElementFormat::F32, panel};
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t k = 0; k < inner; ++k) row_major[r * inner + k] = packed[element_index(form, rows, inner, r, k)];
  }
}

// "gemm_{f32|f16}_{init|accumulate}_{small|large}_rows": output = (init ? +0.0 : output) + left ×
// right over the shape [rows, inner, columns].
template <bool HALF, bool INIT>
Status gemm(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 3));
  const auto [rows, inner, columns] = e;
  if (!call.command.arguments.empty()) return std::unexpected(kernel_error(call, "takes no arguments"));
  const std::uint64_t width = HALF ? 2 : 4;
  OVU_ASSIGN_OR_RETURN(const auto left, input_bytes(call, 0, rows * inner * width));
  OVU_ASSIGN_OR_RETURN(const auto right, input_bytes(call, 1, inner * columns * width));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * columns * width));
  Scratch& s = call.scratch;
  if constexpr (HALF) {
    load_f16(left, s.left);
    load_f16(right, s.right);
  } else {
    load_f32(left, s.left);
    load_f32(right, s.right);
  }
  unpack_panels(s.left, s.left_rows, rows, inner, HALF ? 16 : 8);
  if constexpr (INIT) {
    s.accumulator.assign(rows * columns, 0.0F);
  } else if constexpr (HALF) {
    load_f16(out, s.accumulator);
  } else {
    load_f32(out, s.accumulator);
  }
  multiply_accumulate(s.left_rows.data(), s.right.data(), s.accumulator.data(), rows, inner, columns);
  if constexpr (HALF) {
    store_f16(s.accumulator, out);
  } else {
    std::memcpy(out.data(), s.accumulator.data(), out.size());
  }
  return {};
}

// "expand_f8_f143_to_f16": each f143 weight times 2^scale, rounded to FP16; arguments [n, scale
// as an unsigned byte], shape [rows, columns] with n = rows × columns.
Status expand_f8(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const std::uint64_t n = e[0] * e[1];
  const auto& a = call.command.arguments;
  if (a.size() != 2 || a[0] != n || a[1] > 0xFF) {
    return std::unexpected(kernel_error(call, fmt::format("needs the arguments [{}, scale byte]", n)));
  }
  const int scale = static_cast<std::int8_t>(static_cast<std::uint8_t>(a[1]));
  OVU_ASSIGN_OR_RETURN(const auto in, input_bytes(call, 0, n));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, 2 * n));
  std::vector<std::byte>& staged = call.scratch.bytes;
  staged.assign(in.begin(), in.end());  // the output may overlap the input
  for (std::uint64_t i = 0; i < n; ++i) {
    const float value = std::ldexp(f8_f143_to_f32(static_cast<std::uint8_t>(staged[i])), scale);
    const std::uint16_t bits = f32_to_f16(value);
    std::memcpy(out.data() + 2 * i, &bits, 2);
  }
  return {};
}

// "copy_u64": units × 8 bytes from input 0 to the output.
Status copy_u64(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 1));
  OVU_TRY(check_worker_split(call, e[0]));
  OVU_ASSIGN_OR_RETURN(const auto in, input_bytes(call, 0, 8 * e[0]));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, 8 * e[0]));
  std::memmove(out.data(), in.data(), in.size());
  return {};
}

// "add_bias_f16_c16": output[r, c] = FP16(input0[r, c] + bias[c]), the sum in float; shape
// [rows, columns], arguments split the rows.
Status add_bias(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const auto [rows, columns, unused] = e;
  OVU_TRY(check_worker_split(call, rows));
  OVU_ASSIGN_OR_RETURN(const auto block, input_bytes(call, 0, rows * columns * 2));
  OVU_ASSIGN_OR_RETURN(const auto bias, input_bytes(call, 1, columns * 2));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * columns * 2));
  Scratch& s = call.scratch;
  load_f16(block, s.accumulator);
  load_f16(bias, s.right);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) s.accumulator[r * columns + c] += s.right[c];
  }
  store_f16(s.accumulator, out);
  return {};
}

float gelu(float x) {
  // The tanh form, operation for operation as the host reference writes it.
  constexpr float SQRT_TWO_OVER_PI = 0.7978846F;
  constexpr float CUBIC = 0.044715F;
  const float cube = (x * x) * x;
  return 0.5F * x * (1.0F + std::tanh(SQRT_TWO_OVER_PI * (x + CUBIC * cube)));
}

// "gelu_c16_to_a8" (FP32) and "gelu_f16_c16_to_a16": GELU of a row-major block, written in the
// GEMM left-operand form of the precision (panels of 8 or 16 columns); shape [rows, columns],
// arguments split the rows.
template <bool HALF>
Status gelu_to_left_form(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const auto [rows, columns, unused] = e;
  OVU_TRY(check_worker_split(call, rows));
  const std::uint64_t width = HALF ? 2 : 4;
  OVU_ASSIGN_OR_RETURN(const auto in, input_bytes(call, 0, rows * columns * width));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * columns * width));
  Scratch& s = call.scratch;
  if constexpr (HALF) {
    load_f16(in, s.left);
  } else {
    load_f32(in, s.left);
  }
  const BlockForm form{HALF ? ElementFormat::F16 : ElementFormat::F32, static_cast<std::uint16_t>(HALF ? 16 : 8)};
  s.accumulator.resize(rows * columns);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      s.accumulator[element_index(form, rows, columns, r, c)] = gelu(s.left[r * columns + c]);
    }
  }
  if constexpr (HALF) {
    store_f16(s.accumulator, out);
  } else {
    std::memcpy(out.data(), s.accumulator.data(), out.size());
  }
  return {};
}

struct Entry {
  std::string_view name;
  KernelModel model;
};

// Sorted by name for lookup.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = [] {
    std::vector<Entry> t{{
        {kernels::ADD_BIAS_F16_C16, add_bias},
        {kernels::ADD_F16, add_f16},
        {kernels::ADD_F16_C16_TO_ROW_MAJOR, add_f16_c16_to_row_major},
        {kernels::ATTENTION_PACK_KEY_F16_C16, attention_pack_c16},
        {kernels::ATTENTION_PACK_QUERY_F16_C16, attention_pack_c16},
        {kernels::ATTENTION_PACK_VALUE_F16_C16, attention_pack_c16},
        {kernels::ATTENTION_F32_TO_F16, attention_f32_to_f16},
        {kernels::ATTENTION_PACK_KEY_F16, attention_pack},
        {kernels::ATTENTION_PACK_QUERY_F16, attention_pack},
        {kernels::ATTENTION_PACK_VALUE_F16, attention_pack},
        {kernels::ATTENTION_UNPACK_HEAD_F16, attention_unpack_head},
        {"attention_merge_large_query_final_block_f16", attention_merge_final},
        {"attention_merge_large_query_initial_block_f16", attention_merge_initial},
        {"attention_merge_large_query_middle_block_f16", attention_merge_middle},
        {"attention_merge_large_query_single_block_f16", attention_merge_single},
        {"attention_merge_small_query_final_block_f16", attention_merge_final},
        {"attention_merge_small_query_initial_block_f16", attention_merge_initial},
        {"attention_merge_small_query_middle_block_f16", attention_merge_middle},
        {"attention_merge_small_query_single_block_f16", attention_merge_single},
        {"attention_pv_init_large_rows", attention_pv},
        {"attention_pv_init_small_rows", attention_pv},
        {"attention_qk_init_large_rows", attention_qk},
        {"attention_qk_init_small_rows", attention_qk},
        {"attention_softmax_large_query_large_key_f16", attention_softmax},
        {"attention_softmax_large_query_small_key_f16", attention_softmax},
        {"attention_softmax_small_query_large_key_f16", attention_softmax},
        {"attention_softmax_small_query_small_key_f16", attention_softmax},
        {kernels::COPY_U64, copy_u64},
        {kernels::EXPAND_F8_F143_TO_F16, expand_f8},
        {kernels::GELU_C16_TO_A8, gelu_to_left_form<false>},
        {kernels::GELU_F16_C16_TO_A16, gelu_to_left_form<true>},
        {"gemm_f16_accumulate_large_rows", gemm<true, false>},
        {"gemm_f16_accumulate_small_rows", gemm<true, false>},
        {"gemm_f16_init_large_rows", gemm<true, true>},
        {"gemm_f16_init_small_rows", gemm<true, true>},
        {"gemm_f32_accumulate_large_rows", gemm<false, false>},
        {"gemm_f32_accumulate_small_rows", gemm<false, false>},
        {"gemm_f32_init_large_rows", gemm<false, true>},
        {"gemm_f32_init_small_rows", gemm<false, true>},
        {kernels::LAYER_NORM_AFFINE_F16, layer_norm_affine_f16},
        {kernels::LAYER_NORM_AFFINE_F16_TO_A16, layer_norm_affine_f16_to_a16},
    }};
    std::ranges::sort(t, {}, &Entry::name);
    return t;
  }();
  return table;
}

}  // namespace

KernelModel find_kernel_model(std::string_view operation) {
  const auto& table = entries();
  const auto found = std::ranges::lower_bound(table, operation, {}, &Entry::name);
  return found != table.end() && found->name == operation ? found->model : nullptr;
}

}  // namespace ovu::sim::detail

namespace ovu::sim {

bool has_kernel_model(std::string_view operation) { return detail::find_kernel_model(operation) != nullptr; }

std::vector<std::string_view> modeled_kernels() {
  std::vector<std::string_view> names;
  for (const auto& entry : detail::entries()) names.push_back(entry.name);
  return names;
}

}  // namespace ovu::sim
