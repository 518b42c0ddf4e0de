#pragma once
// The bound on how far the card's encoder layers may lie from the FP32 reference: the layers are
// evaluated in double precision once as the reference defines them and several times with the
// card's FP16 storage imitated by pseudo-random relative errors, and each output element may differ
// from the reference by BOUND_DEVIATIONS times the root-mean-square spread of those evaluations
// around the reference, its own or its row's, whichever is larger (docs/kernels.md, "Encoder layer
// bound").
#include <cstdint>
#include <vector>

#include "ovu/layer/encoder_layer.hpp"
#include "ovu/runs/encoder_layer.hpp"
#include "ovu/sim/host_io.hpp"

namespace ovu::runs::detail {

// Every GEMM of the layer sums this many inner values in float between FP16 roundings.
inline constexpr std::uint64_t LAYER_INNER_BLOCK = 64;

// The values as the card stores them: each rounded to the nearest FP16.
[[nodiscard]] std::vector<float> rounded_to_f16(std::vector<float> values);

// Evaluations with imitated FP16 storage; the spread is taken over all of them. Sixteen make the
// spread of a single element a usable estimate.
inline constexpr unsigned PERTURBED_EVALUATIONS = 16;
// How many root-mean-square deviations an element may lie from the reference.
inline constexpr double BOUND_DEVIATIONS = 8;

// Per output element (row-major), the absolute bound. `threads` caps the worker threads (0: one per hardware
// thread); the result does not depend on it. The sizes must have been checked.
[[nodiscard]] std::vector<double> perturbation_bounds(const EncoderLayerConfig& config, const sim::Matrix& input,
                                                      const std::vector<EncoderLayerValues>& layers, unsigned threads);

}  // namespace ovu::runs::detail
