#pragma once
// The models of the kernel library, by kernel name. Each model reads its operands from the card
// at the addresses the tile program gives, computes what docs/kernels.md defines, and writes its
// output; operands outside tile SRAM or arguments that do not fit the shape are errors naming
// tile, phase and kernel.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovu/lowering/tile_program.hpp"
#include "ovu/sim/card.hpp"
#include "ovu/sim/numbers.hpp"

namespace ovu::sim::detail {

// Host buffers the models reuse from one invocation to the next.
struct Scratch {
  std::vector<float> left;
  std::vector<float> left_rows;  // the left operand unpacked to row-major order
  std::vector<float> right;
  std::vector<float> accumulator;
  std::vector<std::byte> bytes;
};

struct KernelCall {
  Card& card;
  std::uint16_t tile = 0;
  const KernelCommand& command;          // the schedule's: kernel, tensors, arguments and notes
  const LoweredComputeCommand& lowered;  // its phase and operand addresses
  Scratch& scratch;
};

using KernelModel = Status (*)(const KernelCall& call);

// The model of a kernel, or nullptr.
[[nodiscard]] KernelModel find_kernel_model(std::string_view operation);

// Helpers every model shares (kernel_models.cpp).
[[nodiscard]] SimError kernel_error(const KernelCall& call, const std::string& what);
// The bytes of input `operand` or of the output, checked to lie inside tile SRAM.
[[nodiscard]] Result<std::span<const std::byte>> input_bytes(const KernelCall& call, std::size_t operand,
                                                             std::uint64_t size);
[[nodiscard]] Result<std::span<std::byte>> output_bytes(const KernelCall& call, std::uint64_t size);
// The shape's extents; fails unless it has `rank` non-zero extents that fit 32 bits.
[[nodiscard]] Result<std::array<std::uint64_t, 3>> extents(const KernelCall& call, std::size_t rank);
// Arguments [n, n / 6, n mod 6] with n = `units`.
[[nodiscard]] Status check_worker_split(const KernelCall& call, std::uint64_t units);
// The conversions of numbers.hpp, for the models' inner loops: FP16 to float through a table of
// all 65536 values, float to FP16 with the normal range rounded inline and everything else handed
// to f32_to_f16. Both give exactly the bits of numbers.hpp.
[[nodiscard]] const float* f16_values();
[[nodiscard]] inline float half_to_float(std::uint16_t bits) { return f16_values()[bits]; }
[[nodiscard]] inline std::uint16_t float_to_half(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t exponent = (bits >> 23U) & 0xFFU;
  // Exponents 2^-14 to 2^15: a normal FP16 result (or infinity after rounding up).
  if (exponent < 113U || exponent > 142U) return f32_to_f16(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16U) & 0x8000U);
  const std::uint32_t significand = (bits & 0x7FFFFFU) | 0x800000U;
  const std::uint32_t kept = significand >> 13U;
  const std::uint32_t rest = significand & 0x1FFFU;
  std::uint32_t rounded = kept + ((rest > 0x1000U || (rest == 0x1000U && (kept & 1U) != 0)) ? 1U : 0U);
  std::uint32_t biased = exponent - 112U;
  if (rounded == 0x800U) {
    rounded = 0x400U;
    ++biased;
  }
  if (biased >= 0x1FU) return static_cast<std::uint16_t>(sign | 0x7C00U);
  return static_cast<std::uint16_t>(sign | (biased << 10U) | (rounded & 0x3FFU));
}
void load_f32(std::span<const std::byte> bytes, std::vector<float>& out);
void load_f16(std::span<const std::byte> bytes, std::vector<float>& out);
// accumulator[r, c] += left[r, k] × right[k, c] for k ascending, each product and sum rounded on
// its own; `left` row-major rows × inner, `right` row-major inner × columns.
void multiply_accumulate(const float* left, const float* right, float* accumulator, std::uint64_t rows,
                         std::uint64_t inner, std::uint64_t columns);
void store_f16(const std::vector<float>& values, std::span<std::byte> bytes);

// Models of the row-wise kernels (rowwise_models.cpp).
[[nodiscard]] Status layer_norm_affine_f16(const KernelCall& call);
[[nodiscard]] Status add_f16(const KernelCall& call);
[[nodiscard]] Status layer_norm_affine_f16_to_a16(const KernelCall& call);
[[nodiscard]] Status add_f16_c16_to_row_major(const KernelCall& call);

// Models of the attention kernels (attention_models.cpp).
[[nodiscard]] Status attention_qk(const KernelCall& call);
[[nodiscard]] Status attention_softmax(const KernelCall& call);
[[nodiscard]] Status attention_pv(const KernelCall& call);
[[nodiscard]] Status attention_merge_single(const KernelCall& call);
[[nodiscard]] Status attention_merge_initial(const KernelCall& call);
[[nodiscard]] Status attention_merge_middle(const KernelCall& call);
[[nodiscard]] Status attention_merge_final(const KernelCall& call);
[[nodiscard]] Status attention_f32_to_f16(const KernelCall& call);
[[nodiscard]] Status attention_pack(const KernelCall& call);
[[nodiscard]] Status attention_unpack_head(const KernelCall& call);
[[nodiscard]] Status attention_pack_c16(const KernelCall& call);

}  // namespace ovu::sim::detail
