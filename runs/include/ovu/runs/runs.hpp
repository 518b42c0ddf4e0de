#pragma once
// The planners' plans run on the simulated card: inputs filled with seeded values at the plan's
// placements, the lowered programs run, the results read back and compared, bit for bit, with
// an evaluation on the host, and each result held to the floating-point error bound of an FP64
// evaluation of the plain mathematics.
#include <cstdint>
#include <functional>
#include <string>

#include "ovu/attention/flash_attention.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/mlp/mlp.hpp"
#include "ovu/rowwise/layer_norm.hpp"
#include "ovu/rowwise/row_shard.hpp"
#include "ovu/sim/data.hpp"
#include "ovu/sim/run.hpp"

namespace ovu::runs {

struct PlanRun {
  sim::Matrix got;
  sim::Matrix expected;  // the host evaluation of the documented numerics
  sim::Comparison comparison;
  // The largest |got - exact| / bound over all elements, with exact the FP64 evaluation of the
  // plain mathematics and bound the standard rounding-error bound of the computation: at most 1
  // when the result is as accurate as its arithmetic allows.
  double error_bound_ratio = 0;
  sim::RunReport report;
  double simulation_seconds = 0;  // host time spent in sim::run
  // What ran: the lowered exchanges and tile programs (after any mutation).
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
};

// Called with the plan's schedule before lowering, and with the lowered tile programs before the
// run; tests change either on purpose to check that a wrong plan gives wrong numbers.
struct Mutations {
  std::function<void(Schedule&)> schedule;
  std::function<void(std::vector<LoweredTileProgram>&)> programs;
};

struct RunOptions {
  std::uint64_t seed = 1;
  // The FP64 bound check costs as much as the product in double precision: whole-card
  // workloads skip it.
  bool check_error_bound = true;
  Mutations mutations;
};

// Fills A (left operand form) and B (weights form) of a blocked GEMM plan, runs it and compares
// C with `reference::matmul` (FP32) or the host FP16 evaluation (FP16, FP16 with FP8 weights).
// Fails with the lowering's or the simulator's error.
[[nodiscard]] sim::Result<PlanRun> run_blocked_gemm(const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                                                    const exchange::Topology& topology, const RunOptions& options = {});

// The same for a blocked MLP: the input activations and every layer's weights seeded, the final
// activations compared with the layer-by-layer host evaluation (product, then GELU).
// The error bound is checked layer by layer: each layer's product of the host evaluation against
// the FP64 product of that layer's input (the simulated run equals the host evaluation bit for bit).
[[nodiscard]] sim::Result<PlanRun> run_blocked_mlp(const BlockedMlpPlan& plan, const BlockedMlpConfig& config,
                                                   const exchange::Topology& topology, const RunOptions& options = {});

// Row-wise operators. Row shards hold FP16 rows row-major; every input is seeded, the results
// compared with the host evaluation of the kernels' numerics and with the FP64 mathematics.

// A stand-alone affine layer norm: input rows and the affine rows (scale, shift) seeded.
[[nodiscard]] sim::Result<PlanRun> run_affine_layer_norm(const AffineLayerNormPlan& plan,
                                                         const AffineLayerNormConfig& config,
                                                         const exchange::Topology& topology,
                                                         const RunOptions& options = {});
// A layer norm appended to `schedule` over `input` (whose rows are seeded), giving `norm`.
[[nodiscard]] sim::Result<PlanRun> run_appended_layer_norm(const Schedule& schedule,
                                                           const std::vector<RowShardPlacement>& input,
                                                           const AppendedAffineLayerNorm& norm,
                                                           std::uint32_t epsilon_bits,
                                                           const exchange::Topology& topology,
                                                           const RunOptions& options = {});
// A residual add appended to `schedule`: destination and source rows seeded, the destination
// shards read back.
[[nodiscard]] sim::Result<PlanRun> run_residual_add(const Schedule& schedule,
                                                    const std::vector<RowShardPlacement>& destination,
                                                    const std::vector<RowShardPlacement>& source,
                                                    const exchange::Topology& topology,
                                                    const RunOptions& options = {});
// A blocked GELU appended to `schedule`: C16 source blocks seeded, the A16 output blocks read back.
[[nodiscard]] sim::Result<PlanRun> run_blocked_gelu(const Schedule& schedule,
                                                    const std::vector<BlockPlacement>& source,
                                                    const std::vector<BlockPlacement>& output,
                                                    const exchange::Topology& topology,
                                                    const RunOptions& options = {});

// Attention. The result matrix has batch × query rows rows and `hidden_size` columns, heads side
// by side; the error bound is held against FP64 softmax attention with the 1/sqrt(head size)
// scaling.

// A flash-attention plan: every task's query block and every key and value block seeded (padding
// columns and rows zero), every task's output read back.
[[nodiscard]] sim::Result<PlanRun> run_flash_attention(const FlashAttentionPlan& plan,
                                                       const FlashAttentionConfig& config,
                                                       const exchange::Topology& topology,
                                                       const RunOptions& options = {});
// Attention composed from row shards into `schedule` and gathered into `output` shards: the Q, K
// and V shards seeded in the A16 row-shard form (panels of 16 columns, the last keeping what
// remains), the output shards read back in the same form.
[[nodiscard]] sim::Result<PlanRun> run_row_sharded_attention(
    const Schedule& schedule, const std::vector<RowShardPlacement>& query, const std::vector<RowShardPlacement>& key,
    const std::vector<RowShardPlacement>& value, const FlashAttentionPlan& plan,
    const std::vector<RowShardPlacement>& output, const FlashAttentionConfig& config,
    const exchange::Topology& topology, const RunOptions& options = {});

// One line: "bits equal" or "N of M elements differ; largest difference D at (r, c): got G, expected E".
[[nodiscard]] std::string describe(const sim::Comparison& comparison, std::uint64_t elements);

}  // namespace ovu::runs
