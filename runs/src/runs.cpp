/*
 * Drives blocked GEMM and MLP plans on the simulated card, using seeded inputs in the element
 * format of the data type. Both drivers write the inputs in the block forms that left_form and
 * right_form choose, run the lowered schedule through lower_and_run, and read the output back.
 * finish compares the result bit for bit with the host product in the same numerics. When asked,
 * product_error_ratio also measures the products against FP64 within the float summation bound.
 */
#include "ovu/runs/runs.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ovu/encoder/reference.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/sim/host_evaluation.hpp"
#include "run_support.hpp"

namespace ovu::runs {

namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the drivers' shared pieces

using sim::BlockForm;
using sim::ElementFormat;
using sim::Matrix;


bool is_f32(const GemmDataType& type) { return type == GemmDataType::f32(); }

// FP32 uses the A8_F32 and ROW_MAJOR_F32 forms. Other types use A16 for the left operand and
// either C16 or expanded F8 weights for the right.
BlockForm left_form(const GemmDataType& type) { return is_f32(type) ? sim::A8_F32 : sim::A16; }
BlockForm right_form(const GemmDataType& type) {
  if (is_f32(type)) return sim::ROW_MAJOR_F32;
  return type.expands_weights() ? sim::F8_F143_WEIGHTS : sim::C16;
}
BlockForm output_form(const GemmDataType& type) { return is_f32(type) ? sim::ROW_MAJOR_F32 : sim::C16; }

// Host product in the data type's numerics: reference::matmul for FP32, else the FP16 kernels'.
sim::Result<Matrix> host_product(const Matrix& left, const Matrix& right, const GemmDataType& type,
                                 std::uint64_t inner_block) {
  if (is_f32(type)) {
    auto product = reference::matmul(left.values, right.values, left.rows, left.columns, right.columns);
    if (!product) return std::unexpected(host_error(to_string(product.error())));
    return Matrix{left.rows, right.columns, std::move(*product)};
  }
  return sim::host_gemm_f16(left, right, inner_block);
}

// The largest |got - exact| / bound, with exact the FP64 product and bound the standard bound
// for sums of n products in float, plus, for FP16, a rounding to FP16 after every inner block.
double product_error_ratio(const Matrix& got, const Matrix& left, const Matrix& right, const GemmDataType& type,
                           std::uint64_t inner_block) {
  const std::uint64_t n = left.columns;
  const double nu = static_cast<double>(n) * F32_UNIT_ROUNDOFF;
  const double gamma = nu / (1.0 - nu);
  const double blocks = is_f32(type) ? 0.0 : static_cast<double>(n / std::max<std::uint64_t>(inner_block, 1));
  const double relative = (gamma + blocks * F16_UNIT_ROUNDOFF) * 1.0001;
  double worst = 0;
  std::vector<double> exact(right.columns);
  std::vector<double> magnitude(right.columns);
  for (std::uint64_t r = 0; r < got.rows; ++r) {
    std::fill(exact.begin(), exact.end(), 0.0);
    std::fill(magnitude.begin(), magnitude.end(), 0.0);
    for (std::uint64_t k = 0; k < n; ++k) {
      const double a = left.values[r * n + k];
      for (std::uint64_t c = 0; c < right.columns; ++c) {
        const double product = a * static_cast<double>(right.values[k * right.columns + c]);
        exact[c] += product;
        magnitude[c] += std::fabs(product);
      }
    }
    for (std::uint64_t c = 0; c < right.columns; ++c) {
      const double error = std::fabs(static_cast<double>(got.values[r * got.columns + c]) - exact[c]);
      const double bound = relative * magnitude[c] + blocks * F16_UNDERFLOW;
      if (error == 0) continue;
      worst = std::max(worst, bound > 0 ? error / bound : std::numeric_limits<double>::infinity());
    }
  }
  return worst;
}

}  // namespace

// The right operand is seeded in the element format its block form stores. When weights are
// expanded, both the host product and the error ratio use the weights after host_expand_f8_weights
// with the type's scale.
sim::Result<PlanRun> run_blocked_gemm(const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                                      const exchange::Topology& topology, const RunOptions& options) {
  const GemmDataType& type = config.data_type;
  const Matrix left = sim::seeded_matrix(config.rows, config.inner_dimension, options.seed,
                                         is_f32(type) ? ElementFormat::F32 : ElementFormat::F16);
  const Matrix right = sim::seeded_matrix(config.inner_dimension, config.columns, options.seed + 1,
                                          right_form(type).element);
  OVU_ASSIGN_OR_RETURN(Ran ran, lower_and_run(
                                     plan.schedule, topology, options.mutations,
                                     [&](sim::Card& card) -> sim::Status {
                                       OVU_TRY(sim::write_blocks(card, left, plan.left, left_form(type)));
                                       return sim::write_blocks(card, right, plan.right, right_form(type));
                                     }));
  OVU_ASSIGN_OR_RETURN(Matrix got, sim::read_blocks(ran.card, plan.output, output_form(type), config.rows,
                                                    config.columns));
  const Matrix weights = type.expands_weights() ? sim::host_expand_f8_weights(right, type.weight_scale()) : right;
  OVU_ASSIGN_OR_RETURN(Matrix expected, host_product(left, weights, type, config.inner_block_dimension));
  const double ratio = options.check_error_bound
                           ? product_error_ratio(got, left, weights, type, config.inner_block_dimension)
                           : 0.0;
  return finish(std::move(got), std::move(expected), std::move(ran), ratio);
}

// Seeds one width × width weight matrix per plan layer from `seed + 1 + l`. The host chains
// product and GELU through the layers, and the final activations are compared bit for bit with the
// output read back.
sim::Result<PlanRun> run_blocked_mlp(const BlockedMlpPlan& plan, const BlockedMlpConfig& config,
                                     const exchange::Topology& topology, const RunOptions& options) {
  const GemmDataType& type = config.data_type;
  const bool half = !is_f32(type);
  const Matrix input = sim::seeded_matrix(config.batch, config.width, options.seed,
                                          half ? ElementFormat::F16 : ElementFormat::F32);
  std::vector<Matrix> weights;
  for (std::uint64_t l = 0; l < plan.weights.size(); ++l) {
    weights.push_back(sim::seeded_matrix(config.width, config.width, options.seed + 1 + l, right_form(type).element));
  }
  OVU_ASSIGN_OR_RETURN(Ran ran, lower_and_run(
                                     plan.schedule, topology, options.mutations,
                                     [&](sim::Card& card) -> sim::Status {
                                       OVU_TRY(sim::write_blocks(card, input, plan.input, left_form(type)));
                                       for (std::size_t l = 0; l < weights.size(); ++l) {
                                         OVU_TRY(sim::write_blocks(card, weights[l], plan.weights[l], right_form(type)));
                                       }
                                       return {};
                                     }));
  OVU_ASSIGN_OR_RETURN(Matrix got,
                       sim::read_blocks(ran.card, plan.output, left_form(type), config.batch, config.width));
  Matrix activations = input;
  double ratio = 0;
  for (const Matrix& w : weights) {
    const Matrix expanded = type.expands_weights() ? sim::host_expand_f8_weights(w, type.weight_scale()) : w;
    OVU_ASSIGN_OR_RETURN(Matrix product, host_product(activations, expanded, type, config.inner_block_dimension));
    // The ratio checks each layer's host product against its FP64 product from the same
    // activations, keeping the largest over the layers.
    if (options.check_error_bound) {
      ratio = std::max(ratio, product_error_ratio(product, activations, expanded, type, config.inner_block_dimension));
    }
    activations = sim::host_gelu(product, half);
  }
  return finish(std::move(got), std::move(activations), std::move(ran), ratio);
}

// Prints the count of differing elements and the largest difference with its row, column and both
// values.
std::string describe(const sim::Comparison& c, std::uint64_t elements) {
  if (c.bits_equal) return "bits equal";
  return fmt::format("{} of {} elements differ; largest difference {} at ({}, {}): got {}, expected {}", c.mismatches,
                     elements, c.largest_difference, c.row, c.column, c.got, c.expected);
}

}  // namespace ovu::runs
