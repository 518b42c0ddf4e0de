// The modeled cost of kernel invocations: a documented model of how long each kernel keeps its
// tile busy, used for modeled device time and utilisation.
#include <string_view>

#include "ovu/kernels.hpp"
#include "ovu/sim/kernels.hpp"

namespace ovu::sim {

namespace {

// Quotient rounded up; b must be nonzero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// A missing dimension reads as 0, which zeroes every product it enters.
std::uint64_t extent(const SpecializationKey& s, std::size_t i) { return i < s.shape.size() ? s.shape[i] : 0; }

}  // namespace

// Chooses a formula by operation name, trying the branches in order. A name that matches none
// costs zero cycles with no multiply-adds. Most formulas split the rows over TILE_WORKERS workers,
// rounding up, and divide one worker's work by its per-cycle rate.
KernelCost modeled_kernel_cost(const SpecializationKey& specialization, const std::vector<std::uint32_t>& arguments) {
  const std::string_view name = specialization.operation;
  KernelCost cost;
  if (name.starts_with("gemm_f32_") || name.starts_with("gemm_f16_")) {
    const bool half = name.starts_with("gemm_f16_");
    const std::uint64_t rows = extent(specialization, 0);
    const std::uint64_t per_row = extent(specialization, 1) * extent(specialization, 2);
    const std::uint64_t rate = half ? F16_WORKER_MULTIPLY_ADDS_PER_CYCLE : F32_WORKER_MULTIPLY_ADDS_PER_CYCLE;
    // Rows are shared out first, then per-row work is divided by the rate. With, say, 6 workers,
    // 13 rows, 64 × 32 per row and rate 16: ceil(13/6) = 3, 3 × 2048 = 6144, and 6144 / 16 = 384
    // cycles.
    cost.cycles += ceil_div(ceil_div(rows, TILE_WORKERS) * per_row, rate);
    // The multiply-add count is the total over all rows, not the busiest worker's share.
    cost.multiply_adds = rows * per_row;
    cost.precision = half ? MultiplyAddPrecision::F16 : MultiplyAddPrecision::F32;
  } else if (name == kernels::EXPAND_F8_F143_TO_F16) {
    const std::uint64_t n = extent(specialization, 0) * extent(specialization, 1);
    cost.cycles += ceil_div(ceil_div(n, TILE_WORKERS), EXPAND_WORKER_ELEMENTS_PER_CYCLE);
  } else if (name == kernels::COPY_U64) {
    // A first argument, when present, replaces the shape's first extent as the number of units
    // copied.
    const std::uint64_t units = arguments.empty() ? extent(specialization, 0) : arguments[0];
    cost.cycles += ceil_div(ceil_div(units, TILE_WORKERS), COPY_WORKER_UNITS_PER_CYCLE);
  } else if (name == kernels::ADD_BIAS_F16_C16) {
    // Rows per worker times the cycles one row takes, each rounded up on its own.
    cost.cycles += ceil_div(extent(specialization, 0), TILE_WORKERS) *
                   ceil_div(extent(specialization, 1), BIAS_WORKER_ELEMENTS_PER_CYCLE);
  } else if (name == kernels::GELU_C16_TO_A8 || name == kernels::GELU_F16_C16_TO_A16) {
    cost.cycles += ceil_div(extent(specialization, 0), TILE_WORKERS) * extent(specialization, 1) *
                   GELU_WORKER_CYCLES_PER_ELEMENT;
  } else if (name == kernels::LAYER_NORM_AFFINE_F16 || name == kernels::LAYER_NORM_AFFINE_F16_TO_A16) {
    cost.cycles += ceil_div(extent(specialization, 0), TILE_WORKERS) * extent(specialization, 1) *
                   LAYER_NORM_WORKER_CYCLES_PER_ELEMENT;
  } else if (name == kernels::ADD_F16) {
    // Two FP16 values per unit, so a 4 × 6 shape is 12 units; integer division drops a trailing
    // odd element.
    const std::uint64_t units = extent(specialization, 0) * extent(specialization, 1) / 2;
    cost.cycles += ceil_div(ceil_div(units, TILE_WORKERS), ADD_WORKER_UNITS_PER_CYCLE);
  } else if (name == kernels::ADD_F16_C16_TO_ROW_MAJOR) {
    // Two FP16 values (one 32-bit word) a cycle per worker, the rows split over the workers.
    cost.cycles += ceil_div(extent(specialization, 0), TILE_WORKERS) *
                   ceil_div(extent(specialization, 1), 2 * ADD_WORKER_UNITS_PER_CYCLE);
  } else if (name.ends_with("_f16_c16") && name.starts_with("attention_pack_")) {
    // The copied columns, and the zero padding when the piece ends the head.
    const std::uint64_t d = extent(specialization, 1);
    // With four arguments, arguments[2] is where the piece starts and arguments[3] its column
    // count. Otherwise the whole head of d columns is counted, and no padding is added.
    const std::uint64_t count = arguments.size() == 4 ? arguments[3] : d;
    const bool last = arguments.size() == 4 && std::uint64_t{arguments[2]} + count == d;
    // Only the piece that ends the head adds padding up to the next multiple of 16. With d = 40, a
    // last piece of 8 columns starting at 32 writes 8 + (48 − 40) = 16 values.
    const std::uint64_t written = count + (last ? ceil_div(d, 16) * 16 - d : 0);
    cost.cycles += ceil_div(extent(specialization, 0), TILE_WORKERS) * ceil_div(written, MOVE_WORKER_VALUES_PER_CYCLE);
  } else if (name.starts_with("attention_qk_init_") || name.starts_with("attention_pv_init_")) {
    // [rows, p, c] and [rows, c, p]: rows × p × c multiply-adds at the FP16 rate.
    const std::uint64_t rows = extent(specialization, 0);
    const std::uint64_t per_row = extent(specialization, 1) * extent(specialization, 2);
    // Same formula as the FP16 GEMM branch, so these kernels also count toward FP16 multiply-adds.
    cost.cycles += ceil_div(ceil_div(rows, TILE_WORKERS) * per_row, F16_WORKER_MULTIPLY_ADDS_PER_CYCLE);
    cost.multiply_adds = rows * per_row;
    cost.precision = MultiplyAddPrecision::F16;
  } else if (name.starts_with("attention_softmax_")) {
    // Cycles per score times the scores of one row, for the busiest worker's rows.
    cost.cycles += ceil_div(extent(specialization, 0), TILE_WORKERS) * extent(specialization, 1) *
                   SOFTMAX_WORKER_CYCLES_PER_SCORE;
  } else if (name.starts_with("attention_merge_")) {
    cost.cycles += ceil_div(extent(specialization, 0), TILE_WORKERS) * extent(specialization, 1) *
                   MERGE_WORKER_CYCLES_PER_VALUE;
  } else if (name == kernels::ATTENTION_F32_TO_F16 || name == kernels::ATTENTION_UNPACK_HEAD_F16) {
    cost.cycles += ceil_div(extent(specialization, 0), TILE_WORKERS) *
                   ceil_div(extent(specialization, 1), MOVE_WORKER_VALUES_PER_CYCLE);
  } else if (name.starts_with("attention_pack_")) {
    // The packed rows are padded to a multiple of 16 columns, zeros included.
    const std::uint64_t padded = ceil_div(extent(specialization, 1), 16) * 16;
    // Only attention_pack_ names that do not end in _f16_c16 reach here, because the earlier
    // branch claims those first.
    cost.cycles += ceil_div(extent(specialization, 0), TILE_WORKERS) * ceil_div(padded, MOVE_WORKER_VALUES_PER_CYCLE);
  }
  return cost;
}

// Card-wide peak: tiles × workers × per-worker rate. None has no multiply-add rate, so it gives 0.
std::uint64_t card_peak_multiply_adds_per_cycle(MultiplyAddPrecision precision, std::uint64_t tiles) {
  switch (precision) {
    case MultiplyAddPrecision::F32:
      return tiles * TILE_WORKERS * F32_WORKER_MULTIPLY_ADDS_PER_CYCLE;
    case MultiplyAddPrecision::F16:
      return tiles * TILE_WORKERS * F16_WORKER_MULTIPLY_ADDS_PER_CYCLE;
    case MultiplyAddPrecision::None:
      return 0;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return 0;
}

}  // namespace ovu::sim
