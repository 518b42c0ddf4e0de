// Runs of the row-wise operators: the affine layer norm, the residual add and the blocked GELU,
// with their FP64 error bounds.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ovu/sim/host_evaluation.hpp"
#include "run_support.hpp"

namespace ovu::runs {

namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the drivers' shared pieces
using sim::Matrix;

// Row shards as blocks of the whole matrix.
std::vector<BlockPlacement> shard_blocks(const std::vector<RowShardPlacement>& shards) {
  // A row shard spans all its columns, so each one maps to a single block at block coordinates (0,
  // 0).
  std::vector<BlockPlacement> blocks;
  blocks.reserve(shards.size());
  for (const RowShardPlacement& s : shards) {
    blocks.push_back(BlockPlacement{.tensor = s.tensor, .tile = s.tile, .address = s.address, .block_row = 0,
                                    .block_column = 0, .row_start = s.row_start, .rows = s.rows, .column_start = 0,
                                    .columns = s.columns});
  }
  return blocks;
}

// One past the last row any shard covers, or 0 for no shards. The sum is formed in 64 bits.
std::uint64_t shard_rows(const std::vector<RowShardPlacement>& shards) {
  std::uint64_t rows = 0;
  for (const RowShardPlacement& s : shards) rows = std::max<std::uint64_t>(rows, std::uint64_t{s.row_start} + s.rows);
  return rows;
}

// gamma(n) = n u / (1 - n u) for float arithmetic.
double gamma32(double n) {
  const double nu = n * F32_UNIT_ROUNDOFF;
  return nu / (1.0 - nu);
}

// An exact element never changes `worst`. A nonzero error against a zero bound makes the ratio
// infinite, so it cannot pass unnoticed.
void keep_worst(double& worst, double error, double bound) {
  if (error == 0) return;
  worst = std::max(worst, bound > 0 ? error / bound : std::numeric_limits<double>::infinity());
}

// Layer norm against the FP64 normalisation of the same inputs with the kernel's epsilon. The
// bound follows the float statistics (sums of n terms), the normalisation and affine steps, and
// the final rounding to FP16.
double layer_norm_error_ratio(const Matrix& got, const Matrix& values, const Matrix& affine, std::uint32_t q30) {
  const std::uint64_t n = values.columns;
  // Recovers epsilon from Q30: q30 · 2^-30, so q30 = 2^20 gives 2^-10.
  const double epsilon = std::ldexp(static_cast<double>(q30), -30);
  // The statistics take n-term sums, so for n = 64 this is gamma32(144).
  const double statistics = gamma32(2.0 * static_cast<double>(n) + 16.0);
  double worst = 0;
  for (std::uint64_t r = 0; r < values.rows; ++r) {
    const float* x = values.values.data() + r * n;
    double mean = 0;
    double mean_abs = 0;
    for (std::uint64_t c = 0; c < n; ++c) {
      mean += x[c];
      mean_abs += std::fabs(x[c]);
    }
    mean /= static_cast<double>(n);
    mean_abs /= static_cast<double>(n);
    double variance = 0;
    for (std::uint64_t c = 0; c < n; ++c) variance += (x[c] - mean) * (x[c] - mean);
    variance /= static_cast<double>(n);
    const double deviation = std::sqrt(variance + epsilon);
    for (std::uint64_t c = 0; c < n; ++c) {
      const double normalised = (x[c] - mean) / deviation;
      const double scale = affine.values[c];
      const double shift = affine.values[n + c];
      const double exact = normalised * scale + shift;
      const double normalised_error = (std::fabs(normalised) + 1.0) * statistics * (1.0 + mean_abs / deviation);
      const double before_rounding =
          std::fabs(scale) * normalised_error + 2 * F32_UNIT_ROUNDOFF * (std::fabs(normalised * scale) + std::fabs(shift));
      // Adds one FP16 rounding of the result, including its own error, and half the smallest
      // subnormal for results that underflow.
      const double bound = before_rounding + F16_UNIT_ROUNDOFF * (std::fabs(exact) + before_rounding) + F16_UNDERFLOW;
      keep_worst(worst, std::fabs(got.values[r * n + c] - exact), bound);
    }
  }
  return worst;
}

// FP16(a + b) against the exact sum: one rounding.
double add_error_ratio(const Matrix& got, const Matrix& left, const Matrix& right) {
  double worst = 0;
  for (std::size_t i = 0; i < got.values.size(); ++i) {
    const double exact = static_cast<double>(left.values[i]) + right.values[i];
    keep_worst(worst, std::fabs(got.values[i] - exact), F16_UNIT_ROUNDOFF * std::fabs(exact) + F16_UNDERFLOW);
  }
  return worst;
}

// GELU in the host reference's tanh formula, evaluated in FP64, against the float evaluation
// rounded to FP16: a few float roundings on |x| and the tanh, then one FP16 rounding.
double gelu_error_ratio(const Matrix& got, const Matrix& values) {
  double worst = 0;
  for (std::size_t i = 0; i < got.values.size(); ++i) {
    const double x = values.values[i];
    const double exact = 0.5 * x * (1.0 + std::tanh(0.7978846 * (x + 0.044715 * (x * x) * x)));
    const double bound = F16_UNIT_ROUNDOFF * std::fabs(exact) + 32 * F32_UNIT_ROUNDOFF * (std::fabs(x) + 1.0) +
                         F16_UNDERFLOW;
    keep_worst(worst, std::fabs(got.values[i] - exact), bound);
  }
  return worst;
}

}  // namespace

// Needs at least one input shard and exactly two affine shards. The columns come from the first
// input shard and the rows from the extent of all of them. The inputs use `seed` and the affine
// rows use `seed + 1`, so the two differ.
sim::Result<PlanRun> run_appended_layer_norm(const Schedule& schedule, const std::vector<RowShardPlacement>& input,
                                             const AppendedAffineLayerNorm& norm, std::uint32_t epsilon_bits,
                                             const exchange::Topology& topology, const RunOptions& options) {
  if (input.empty() || norm.affine.size() != 2) return std::unexpected(host_error("a layer norm run needs its shards"));
  const std::uint64_t columns = input.front().columns;
  const std::uint64_t rows = shard_rows(input);
  const std::uint32_t q30 = epsilon_q30(std::bit_cast<float>(epsilon_bits));
  const Matrix values = sim::seeded_matrix(rows, columns, options.seed, sim::ElementFormat::F16);
  const Matrix affine = sim::seeded_matrix(2, columns, options.seed + 1, sim::ElementFormat::F16);
  OVU_ASSIGN_OR_RETURN(Ran ran, lower_and_run(schedule, topology, options.mutations,
                                              [&](sim::Card& card) -> sim::Status {
                                                OVU_TRY(sim::write_blocks(card, values, shard_blocks(input), sim::C16));
                                                return sim::write_blocks(card, affine, shard_blocks(norm.affine), sim::C16);
                                              }));
  OVU_ASSIGN_OR_RETURN(Matrix got, sim::read_blocks(ran.card, shard_blocks(norm.output), sim::C16, rows, columns));
  OVU_ASSIGN_OR_RETURN(Matrix expected, sim::host_layer_norm_affine_f16(values, affine, q30));
  // With the bound check off the ratio is reported as 0.
  const double ratio = options.check_error_bound ? layer_norm_error_ratio(got, values, affine, q30) : 0.0;
  return finish(std::move(got), std::move(expected), std::move(ran), ratio);
}

sim::Result<PlanRun> run_affine_layer_norm(const AffineLayerNormPlan& plan, const AffineLayerNormConfig& config,
                                           const exchange::Topology& topology, const RunOptions& options) {
  return run_appended_layer_norm(plan.schedule, plan.input, AppendedAffineLayerNorm{plan.affine, plan.output},
                                 config.epsilon_bits, topology, options);
}

// The destination shards hold the left operand and receive the sum, which is read back from them.
// The row count is the larger of the two extents.
sim::Result<PlanRun> run_residual_add(const Schedule& schedule, const std::vector<RowShardPlacement>& destination,
                                      const std::vector<RowShardPlacement>& source, const exchange::Topology& topology,
                                      const RunOptions& options) {
  if (destination.empty() || source.empty()) return std::unexpected(host_error("a residual add run needs its shards"));
  const std::uint64_t columns = destination.front().columns;
  const std::uint64_t rows = std::max(shard_rows(destination), shard_rows(source));
  const Matrix left = sim::seeded_matrix(rows, columns, options.seed, sim::ElementFormat::F16);
  const Matrix right = sim::seeded_matrix(rows, columns, options.seed + 1, sim::ElementFormat::F16);
  OVU_ASSIGN_OR_RETURN(Ran ran, lower_and_run(schedule, topology, options.mutations,
                                              [&](sim::Card& card) -> sim::Status {
                                                // The source is written before the destination, so
                                                // where the shards overlap the destination's values
                                                // are the ones left on the card.
                                                OVU_TRY(sim::write_blocks(card, right, shard_blocks(source), sim::C16));
                                                return sim::write_blocks(card, left, shard_blocks(destination), sim::C16);
                                              }));
  OVU_ASSIGN_OR_RETURN(Matrix got, sim::read_blocks(ran.card, shard_blocks(destination), sim::C16, rows, columns));
  OVU_ASSIGN_OR_RETURN(Matrix expected, sim::host_add_f16(left, right));
  const double ratio = options.check_error_bound ? add_error_ratio(got, left, right) : 0.0;
  return finish(std::move(got), std::move(expected), std::move(ran), ratio);
}

// The matrix size is the largest extent of the source blocks, so an empty source gives 0 × 0. The
// input is written in C16 form and the output read in A16 form.
sim::Result<PlanRun> run_blocked_gelu(const Schedule& schedule, const std::vector<BlockPlacement>& source,
                                      const std::vector<BlockPlacement>& output, const exchange::Topology& topology,
                                      const RunOptions& options) {
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  for (const BlockPlacement& b : source) {
    rows = std::max<std::uint64_t>(rows, std::uint64_t{b.row_start} + b.rows);
    columns = std::max<std::uint64_t>(columns, std::uint64_t{b.column_start} + b.columns);
  }
  const Matrix values = sim::seeded_matrix(rows, columns, options.seed, sim::ElementFormat::F16);
  OVU_ASSIGN_OR_RETURN(Ran ran, lower_and_run(schedule, topology, options.mutations, [&](sim::Card& card) {
                         return sim::write_blocks(card, values, source, sim::C16);
                       }));
  OVU_ASSIGN_OR_RETURN(Matrix got, sim::read_blocks(ran.card, output, sim::A16, rows, columns));
  Matrix expected = sim::host_gelu(values, true);
  const double ratio = options.check_error_bound ? gelu_error_ratio(got, values) : 0.0;
  return finish(std::move(got), std::move(expected), std::move(ran), ratio);
}

}  // namespace ovu::runs
