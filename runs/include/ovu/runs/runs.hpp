#pragma once
// The planners' plans run on the simulated card: inputs filled with seeded values at the plan's
// placements, the lowered programs run, the results read back and compared, bit for bit, with
// an evaluation on the host, and each result held to the floating-point error bound of an FP64
// evaluation of the plain mathematics.
#include <cstdint>
#include <functional>
#include <string>

#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/mlp/mlp.hpp"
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

// One line: "bits equal" or "N of M elements differ; largest difference D at (r, c): got G, expected E".
[[nodiscard]] std::string describe(const sim::Comparison& comparison, std::uint64_t elements);

}  // namespace ovu::runs
