#pragma once
// The accelerator kernel vocabulary: every kernel name a schedule may carry. The kernels
// belong to the accelerator's kernel library; the compiler only names them, so each name
// is spelled here once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovu::kernels {

// One kernel per graph operation kind.
inline constexpr std::string_view MATMUL = "matmul";
inline constexpr std::string_view ADD = "add";
inline constexpr std::string_view MUL = "mul";
inline constexpr std::string_view RESHAPE = "reshape";
inline constexpr std::string_view TRANSPOSE = "transpose";
inline constexpr std::string_view LAYER_NORM = "layer_norm";
inline constexpr std::string_view SOFTMAX = "softmax";
inline constexpr std::string_view GELU = "gelu";

// Roles of a command within its phase.
inline constexpr std::string_view ROLE_BODY = "body";
inline constexpr std::string_view ROLE_TAIL = "tail";

// Operator planner kernels.
inline constexpr std::string_view EXPAND_F8_F143_TO_F16 = "expand_f8_f143_to_f16";
inline constexpr std::string_view COPY_U64 = "copy_u64";
inline constexpr std::string_view ADD_BIAS_F16_C16 = "add_bias_f16_c16";
inline constexpr std::string_view GELU_C16_TO_A8 = "gelu_c16_to_a8";
inline constexpr std::string_view GELU_F16_C16_TO_A16 = "gelu_f16_c16_to_a16";
inline constexpr std::string_view ADD_F16 = "add_f16";
inline constexpr std::string_view LAYER_NORM_AFFINE_F16 = "layer_norm_affine_f16";
inline constexpr std::string_view ATTENTION_F32_TO_F16 = "attention_f32_to_f16";
inline constexpr std::string_view ATTENTION_PACK_QUERY_F16 = "attention_pack_query_f16";
inline constexpr std::string_view ATTENTION_PACK_KEY_F16 = "attention_pack_key_f16";
inline constexpr std::string_view ATTENTION_PACK_VALUE_F16 = "attention_pack_value_f16";
inline constexpr std::string_view ATTENTION_UNPACK_HEAD_F16 = "attention_unpack_head_f16";
// Kernels where one operator's block form meets the next one's: a layer norm writing its rows in
// the GEMM left-operand form, a residual add reading a GEMM output block, and the attention packs
// reading one head's columns out of GEMM output blocks.
inline constexpr std::string_view LAYER_NORM_AFFINE_F16_TO_A16 = "layer_norm_affine_f16_to_a16";
inline constexpr std::string_view ADD_F16_C16_TO_ROW_MAJOR = "add_f16_c16_to_row_major";
inline constexpr std::string_view ATTENTION_PACK_QUERY_F16_C16 = "attention_pack_query_f16_c16";
inline constexpr std::string_view ATTENTION_PACK_KEY_F16_C16 = "attention_pack_key_f16_c16";
inline constexpr std::string_view ATTENTION_PACK_VALUE_F16_C16 = "attention_pack_value_f16_c16";

enum class GemmPrecision : std::uint8_t { F32, F16 };
enum class GemmMode : std::uint8_t { Init, Accumulate };
enum class GemmRowClass : std::uint8_t { SmallRows, LargeRows };

// "gemm_{f32|f16}_{init|accumulate}_{small_rows|large_rows}".
[[nodiscard]] std::string gemm(GemmPrecision precision, GemmMode mode, GemmRowClass row_class);
// Attention kernels are specialised by block size class: "large" for a full query or key block,
// "small" for a shorter one; the merge also by its place among the rounds ("single", "initial",
// "middle" or "final").
// "attention_qk_init_{query size}_rows".
[[nodiscard]] std::string attention_qk_init(std::string_view query_size);
// "attention_softmax_{query size}_query_{key size}_key_f16".
[[nodiscard]] std::string attention_softmax(std::string_view query_size, std::string_view key_size);
// "attention_pv_init_{query size}_rows".
[[nodiscard]] std::string attention_pv_init(std::string_view query_size);
// "attention_merge_{query size}_query_{merge role}_block_f16".
[[nodiscard]] std::string attention_merge(std::string_view query_size, std::string_view merge_role);

// Arguments of a kernel over `units` units of work split over the six workers:
// [units, units / 6, units mod 6].
inline constexpr std::uint32_t PLANNER_WORKERS = 6;
[[nodiscard]] std::vector<std::uint32_t> worker_split(std::uint32_t units);

}  // namespace ovu::kernels
