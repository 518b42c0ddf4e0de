#pragma once
// What the simulator knows of the kernel library: which kernels it has a model of, and the
// modeled cost of an invocation. The cost is a model, not a measurement of any device; its
// constants are stated here and in docs/kernels.md.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ovu/schedule.hpp"

namespace ovu::sim {

// Cycles every kernel invocation spends before its first unit of work.
inline constexpr std::uint64_t KERNEL_LAUNCH_CYCLES = 100;
// Workers of a tile; rows (or units) are split over them and the slowest worker sets the time.
inline constexpr std::uint64_t TILE_WORKERS = 6;
// Multiply-adds one worker retires per cycle in a GEMM kernel.
inline constexpr std::uint64_t F32_WORKER_MULTIPLY_ADDS_PER_CYCLE = 4;
inline constexpr std::uint64_t F16_WORKER_MULTIPLY_ADDS_PER_CYCLE = 16;
// Elements one worker converts per cycle when expanding FP8 weights.
inline constexpr std::uint64_t EXPAND_WORKER_ELEMENTS_PER_CYCLE = 4;
// 8-byte units one worker copies per cycle.
inline constexpr std::uint64_t COPY_WORKER_UNITS_PER_CYCLE = 1;
// FP16 elements one worker adds per cycle in the bias add.
inline constexpr std::uint64_t BIAS_WORKER_ELEMENTS_PER_CYCLE = 4;
// Cycles one worker spends on one element of a GELU.
inline constexpr std::uint64_t GELU_WORKER_CYCLES_PER_ELEMENT = 8;

// Cycles one worker spends on one element of a layer norm row (sum, squares, normalisation).
inline constexpr std::uint64_t LAYER_NORM_WORKER_CYCLES_PER_ELEMENT = 4;
// 32-bit words (two FP16 values) one worker adds per cycle in the residual add.
inline constexpr std::uint64_t ADD_WORKER_UNITS_PER_CYCLE = 1;
// Cycles one worker spends on one score of the block softmax (an exponential and a sum).
inline constexpr std::uint64_t SOFTMAX_WORKER_CYCLES_PER_SCORE = 8;
// Cycles one worker spends on one result value of the attention merge (two rescaled terms).
inline constexpr std::uint64_t MERGE_WORKER_CYCLES_PER_VALUE = 2;
// FP16 values one worker moves per cycle when packing, unpacking or converting attention data.
inline constexpr std::uint64_t MOVE_WORKER_VALUES_PER_CYCLE = 4;

enum class MultiplyAddPrecision : std::uint8_t { None, F32, F16 };

struct KernelCost {
  std::uint64_t cycles = KERNEL_LAUNCH_CYCLES;
  std::uint64_t multiply_adds = 0;  // multiply-adds of the GEMM and attention product kernels
  MultiplyAddPrecision precision = MultiplyAddPrecision::None;
  bool operator==(const KernelCost&) const = default;
};

// True when the simulator can run the kernel.
[[nodiscard]] bool has_kernel_model(std::string_view operation);
// Every kernel the simulator models, in name order.
[[nodiscard]] std::vector<std::string_view> modeled_kernels();

// The modeled cost of one invocation; a kernel with no model costs the launch alone.
[[nodiscard]] KernelCost modeled_kernel_cost(const SpecializationKey& specialization,
                                             const std::vector<std::uint32_t>& arguments);

// Multiply-adds per cycle of a whole card of `tiles` tiles at the precision's peak.
[[nodiscard]] std::uint64_t card_peak_multiply_adds_per_cycle(MultiplyAddPrecision precision, std::uint64_t tiles);

}  // namespace ovu::sim
