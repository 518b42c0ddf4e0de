/*
 * Formats kernel names from their parameters and splits a count of units across the planner's
 * workers.
 */
#include "ovu/kernels.hpp"

#include <fmt/format.h>

namespace ovu::kernels {

std::string gemm(GemmPrecision precision, GemmMode mode, GemmRowClass row_class) {
  // For example, (F32, Init, SmallRows) gives "gemm_f32_init_small_rows". Any precision other than
  // F32 is named f16, and the other two choices likewise fall to their second name.
  return fmt::format("gemm_{}_{}_{}", precision == GemmPrecision::F32 ? "f32" : "f16",
                     mode == GemmMode::Init ? "init" : "accumulate",
                     row_class == GemmRowClass::SmallRows ? "small_rows" : "large_rows");
}

std::string attention_qk_init(std::string_view query_size) {
  return fmt::format("attention_qk_init_{}_rows", query_size);
}

std::string attention_softmax(std::string_view query_size, std::string_view key_size) {
  return fmt::format("attention_softmax_{}_query_{}_key_f16", query_size, key_size);
}

std::string attention_pv_init(std::string_view query_size) {
  return fmt::format("attention_pv_init_{}_rows", query_size);
}

std::string attention_merge(std::string_view query_size, std::string_view merge_role) {
  return fmt::format("attention_merge_{}_query_{}_block_f16", query_size, merge_role);
}

std::vector<std::uint32_t> worker_split(std::uint32_t units) {
  // Returns the total, the share each worker takes (rounded down) and the remainder, so units =
  // share × PLANNER_WORKERS + remainder.
  return {units, units / PLANNER_WORKERS, units % PLANNER_WORKERS};
}

}  // namespace ovu::kernels
