#pragma once
// The wave schedule of a blocked GEMM: for each wave of up to `tile_count` output blocks, the
// operand exchanges, FP8 expansions and multiply-accumulate steps of every inner block, then the
// evacuation of the accumulators to the output blocks' home tiles and the copies into place.
#include "gemm/geometry.hpp"
#include "ovu/error.hpp"
#include "ovu/gemm/blocked.hpp"

namespace ovu::gemm {

// Appends the waves to `plan.schedule`, reading the placed blocks of `plan`.
[[nodiscard]] Status append_waves(const BlockedGemmConfig& config, const GemmGeometry& geometry,
                                  BlockedGemmPlan& plan);

}  // namespace ovu::gemm
