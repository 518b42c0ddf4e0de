#pragma once
// Encoder layers planned by `plan_encoder_layer` run on the simulated card: the input rows, every
// layer's weights and layer-norm parameters written where the plan placed them, the program run,
// the output rows read back and compared bit for bit with a host evaluation of the layers in the
// kernels' numerics, and, when the layer norms are plain, with `encoder_reference` within a bound
// derived from FP16 storage (docs/kernels.md, "Encoder layer bound").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/layer/encoder_layer.hpp"
#include "ovu/runs/runs.hpp"
#include "ovu/sim/data.hpp"
#include "ovu/sim/run.hpp"

namespace ovu::runs {

// The values of one layer: its six projections (row-major FP32, as encoder.hpp holds them) and
// the scale and shift rows of its two layer norms (hidden values each). The card stores every
// value as FP16, rounded to nearest.
struct EncoderLayerValues {
  EncoderWeights weights;
  std::vector<float> norm1_scale, norm1_shift;
  std::vector<float> norm2_scale, norm2_shift;
};

// `weights` with plain layer norms: scale ones, shift zeros, as the host reference computes them.
[[nodiscard]] EncoderLayerValues plain_layer_values(EncoderWeights weights, std::uint64_t hidden);

// How the result compares with `encoder_reference` on the same input and weights.
struct ReferenceComparison {
  double largest_absolute = 0;  // max |got - reference|
  double largest_relative = 0;  // max |got - reference| / max |reference|
  double bound = 0;             // the largest of the elements' absolute bounds
  double largest_ratio = 0;     // max |got - reference| / its element's bound
  bool within = false;          // every element within its bound (and everything finite)
};

// "largest absolute difference …, largest relative difference … (of the largest reference value);
// bound from FP16 storage up to … by element, the largest difference … of its bound: within" (or OUTSIDE).
[[nodiscard]] std::string describe(const ReferenceComparison& comparison);

struct EncoderLayerRun {
  sim::Matrix got;       // the output rows read back from the residual stream
  sim::Matrix expected;  // the host evaluation in the kernels' numerics
  sim::Comparison comparison;
  std::optional<ReferenceComparison> reference;  // when every layer norm is plain and asked for
  sim::RunReport report;
  double simulation_seconds = 0;
};

struct EncoderRunOptions {
  // Evaluate the layers on the host and compare. Off, the run only simulates: `expected` stays
  // empty and `comparison` is that of an empty expectation (for timing the simulation).
  bool host_evaluation = true;
  // Compare with encoder_reference too (when every layer norm is plain).
  bool compare_reference = true;
  unsigned reference_threads = 0;  // worker threads of the host reference and the bound (0: every core)
  // The reference's output computed elsewhere (an imported model's own evaluation, say), compared
  // in place of encoder_reference under the same bound; sequence × hidden values.
  std::optional<std::vector<float>> reference_values;
  Mutations mutations;             // for tests: a plan made wrong on purpose
};

// Runs `plan` (of `config`'s layers) with `input` (sequence × hidden rows) and one
// EncoderLayerValues per planned layer. Fails with a Host error when the sizes do not match the
// plan, and with the lowering's or the simulator's error.
[[nodiscard]] sim::Result<EncoderLayerRun> run_encoder_layers(const EncoderLayerPlan& plan,
                                                              const EncoderLayerConfig& config,
                                                              const sim::Matrix& input,
                                                              const std::vector<EncoderLayerValues>& layers,
                                                              const exchange::Topology& topology,
                                                              const EncoderRunOptions& options = {});

// The host evaluation alone: `layers` layers in the kernels' numerics, with `key_blocks` the rows
// of each attention key block.
[[nodiscard]] sim::Result<sim::Matrix> host_encoder_layers(const EncoderLayerConfig& config, const sim::Matrix& input,
                                                           const std::vector<EncoderLayerValues>& layers,
                                                           const std::vector<std::uint64_t>& key_blocks);

// The absolute bound on |device - encoder_reference| of each output element (row-major) for
// `layers` plain layers on `input` (docs/kernels.md, "Encoder layer bound"): eight root-mean-square
// deviations from the double-precision reference of double-precision evaluations that imitate the
// card's FP16 storage with pseudo-random errors (the element's own or its row's, the larger). `threads` caps the worker threads (0: one per hardware
// thread) and never changes the result. Fails like the host evaluation when a size is wrong.
[[nodiscard]] sim::Result<std::vector<double>> encoder_reference_bounds(const EncoderLayerConfig& config,
                                                                        const sim::Matrix& input,
                                                                        const std::vector<EncoderLayerValues>& layers,
                                                                        unsigned threads = 0);

// Where a run's modeled time went: layer norms, projections (Q, K, V and output), attention
// (rounds and gather), feed-forward (both GEMMs and the GELU) and the conversion steps where one
// operator's block form meets the next one's (the attention's packs from C16 blocks and the
// residual adds of C16 blocks into row shards). An exchange phase counts with the compute phase
// after it.
struct LayerTimePart {
  std::string part;
  std::uint64_t cycles = 0;
  std::uint64_t multiply_adds = 0;
};
[[nodiscard]] std::vector<LayerTimePart> split_layer_time(const EncoderLayerPlan& plan, const sim::RunReport& report);

}  // namespace ovu::runs
