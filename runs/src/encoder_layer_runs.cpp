// Runs of whole encoder layers: the residual stream, the weights and the layer-norm parameters
// written where the plan placed them, the output compared with the host evaluation in the
// kernels' numerics and with the FP32 host reference within the bound of docs/kernels.md.
#include "ovu/runs/encoder_layer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "ovu/encoder/reference.hpp"
#include "ovu/kernels.hpp"
#include "ovu/rowwise/layer_norm.hpp"
#include "ovu/sim/host_evaluation.hpp"
#include "ovu/sim/numbers.hpp"
#include "encoder_layer_bound.hpp"
#include "run_support.hpp"

namespace ovu::runs {

namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the drivers' shared pieces
using sim::Matrix;


// Keeps the shape and rounds every value to the nearest FP16, so host evaluations see the same
// inputs the card stores.
Matrix rounded_to_f16(Matrix m) {
  m.values = detail::rounded_to_f16(std::move(m.values));
  return m;
}

// Copies `values` into a matrix of the given shape without checking its size; callers rely on
// check_sizes having run first.
Matrix matrix_of(std::uint64_t rows, std::uint64_t columns, const std::vector<float>& values) {
  return Matrix{rows, columns, values};
}





// Builds the 2 × n matrix the layer-norm kernels take, with the scale in row 0 and the shift in
// row 1, rounded to FP16. For n = 4 the eight values are the four scales followed by the four
// shifts.
Matrix affine_of(const std::vector<float>& scale, const std::vector<float>& shift) {
  Matrix affine{2, scale.size(), scale};
  affine.values.insert(affine.values.end(), shift.begin(), shift.end());
  return rounded_to_f16(std::move(affine));
}

// True only when both layer norms are the identity (every scale 1, every shift 0). The FP32
// reference comparison in run_encoder_layers happens only when every layer is plain, because
// encoder_reference is given only the weights.
bool plain(const EncoderLayerValues& values) {
  const auto all = [](const std::vector<float>& v, float x) {
    return std::ranges::all_of(v, [x](float value) { return value == x; });
  };
  return all(values.norm1_scale, 1.0F) && all(values.norm2_scale, 1.0F) && all(values.norm1_shift, 0.0F) &&
         all(values.norm2_shift, 0.0F);
}

// Checks the input against sequence_length × hidden_size and every layer's weights and layer-norm
// rows against the config. For h = 64 and f = 256, wq to wo need 4096 values, w1 and w2 need 16384
// each and each norm row needs 64. An empty `layers` passes once the input fits.
sim::Status check_sizes(const EncoderLayerConfig& config, const Matrix& input,
                        const std::vector<EncoderLayerValues>& layers) {
  const std::uint64_t s = config.sequence_length;
  const std::uint64_t h = config.hidden_size;
  const std::uint64_t f = config.feed_forward_size;
  if (input.rows != s || input.columns != h || input.values.size() != s * h) {
    return std::unexpected(host_error(fmt::format("the input is {} × {}, the layer takes {} × {}", input.rows,
                                                  input.columns, s, h)));
  }
  // The error names the index of the first layer with a wrong size.
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const EncoderLayerValues& v = layers[l];
    const EncoderWeights& w = v.weights;
    const bool sizes = w.wq.size() == h * h && w.wk.size() == h * h && w.wv.size() == h * h && w.wo.size() == h * h &&
                       w.w1.size() == h * f && w.w2.size() == f * h && v.norm1_scale.size() == h &&
                       v.norm1_shift.size() == h && v.norm2_scale.size() == h && v.norm2_shift.size() == h;
    if (!sizes) return std::unexpected(host_error(fmt::format("layer {}: a weight or layer-norm row has the wrong size", l)));
  }
  return {};
}

// The host evaluation of the layers in the kernels' numerics, as plain loops over the host
// evaluations of the kernels.
sim::Result<Matrix> evaluate(const EncoderLayerConfig& config, const Matrix& input,
                                 const std::vector<EncoderLayerValues>& layers,
                                 const std::vector<std::uint64_t>& key_blocks) {
  // host_encoder_layers calls this directly, so the sizes are checked here and not only by
  // run_encoder_layers.
  OVU_TRY(check_sizes(config, input, layers));
  const std::uint64_t h = config.hidden_size;
  const std::uint64_t f = config.feed_forward_size;
  const std::uint64_t heads = config.attention_heads;
  // The config holds epsilon as float bits; the kernels' layer norm takes it in Q30 fixed point.
  const std::uint32_t epsilon_q30 = ovu::epsilon_q30(std::bit_cast<float>(config.epsilon_bits));
  constexpr std::uint64_t block = LAYER_INNER_BLOCK;  // inner values between FP16 roundings
  // `x` carries the residual stream. Each layer applies layer norm, Q/K/V, attention, the output
  // projection and an add, then layer norm, up, GELU, down and an add, and its output becomes the
  // next layer's input.
  Matrix x = rounded_to_f16(input);
  for (const EncoderLayerValues& layer : layers) {
    const EncoderWeights& w = layer.weights;
    OVU_ASSIGN_OR_RETURN(const Matrix n1, sim::host_layer_norm_affine_f16(x, affine_of(layer.norm1_scale, layer.norm1_shift),
                                                                         epsilon_q30));
    OVU_ASSIGN_OR_RETURN(const Matrix q, sim::host_gemm_f16(n1, rounded_to_f16(matrix_of(h, h, w.wq)), block));
    OVU_ASSIGN_OR_RETURN(const Matrix k, sim::host_gemm_f16(n1, rounded_to_f16(matrix_of(h, h, w.wk)), block));
    OVU_ASSIGN_OR_RETURN(const Matrix val, sim::host_gemm_f16(n1, rounded_to_f16(matrix_of(h, h, w.wv)), block));
    // `key_blocks` comes from the plan's attention stage, so the host splits the keys the way the
    // card does.
    OVU_ASSIGN_OR_RETURN(const Matrix context, sim::host_flash_attention_f16(q, k, val, heads, key_blocks));
    OVU_ASSIGN_OR_RETURN(const Matrix projected,
                         sim::host_gemm_f16(context, rounded_to_f16(matrix_of(h, h, w.wo)), block));
    OVU_ASSIGN_OR_RETURN(Matrix x1, sim::host_add_f16(x, projected));
    OVU_ASSIGN_OR_RETURN(const Matrix n2, sim::host_layer_norm_affine_f16(
                                              x1, affine_of(layer.norm2_scale, layer.norm2_shift), epsilon_q30));
    OVU_ASSIGN_OR_RETURN(const Matrix up, sim::host_gemm_f16(n2, rounded_to_f16(matrix_of(h, f, w.w1)), block));
    const Matrix activated = sim::host_gelu(up, true);
    OVU_ASSIGN_OR_RETURN(const Matrix down,
                         sim::host_gemm_f16(activated, rounded_to_f16(matrix_of(f, h, w.w2)), block));
    OVU_ASSIGN_OR_RETURN(Matrix x2, sim::host_add_f16(x1, down));

    x = std::move(x2);
  }
  return x;
}

// The row shards of the residual stream as blocks of the logical matrix.
std::vector<BlockPlacement> stream_blocks(const std::vector<RowShardPlacement>& shards) {
  std::vector<BlockPlacement> blocks;
  blocks.reserve(shards.size());
  for (const RowShardPlacement& shard : shards) {
    blocks.push_back({.tensor = shard.tensor, .tile = shard.tile, .address = shard.address, .block_row = 0,
                      .block_column = 0, .row_start = shard.row_start, .rows = shard.rows, .column_start = 0,
                      .columns = shard.columns});
  }
  return blocks;
}

// The weight matrix a stage's blocks hold, or null for a stage without weights.
const std::vector<float>* stage_weights(const LayerStage& stage, const EncoderWeights& w) {
  if (stage.name == "query projection") return &w.wq;
  if (stage.name == "key projection") return &w.wk;
  if (stage.name == "value projection") return &w.wv;
  if (stage.name == "output projection") return &w.wo;
  if (stage.name == "feed-forward up") return &w.w1;
  if (stage.name == "feed-forward down") return &w.w2;
  return nullptr;
}

// Writes the input stream once, then for each stage the weights and layer-norm rows of the layer
// it belongs to. `stage.layer` indexes `layers` unchecked; run_encoder_layers has matched
// layers.size() to plan.layers before calling this.
sim::Status fill(sim::Card& card, const EncoderLayerPlan& plan, const EncoderLayerConfig& config, const Matrix& input,
                 const std::vector<EncoderLayerValues>& layers) {
  const std::uint64_t h = config.hidden_size;
  const std::uint64_t f = config.feed_forward_size;
  OVU_TRY(sim::write_blocks(card, input, stream_blocks(plan.activations), sim::C16));
  for (const LayerStage& stage : plan.stages) {
    const EncoderLayerValues& values = layers[stage.layer];
    if (const std::vector<float>* w = stage_weights(stage, values.weights)) {
      // Only feed-forward up has f columns. So w1 (h × f) gives h*f / f = h rows, w2 (f × h) gives
      // f*h / h = f rows and the h × h projections give h rows; the columns follow from size /
      // rows.
      const std::uint64_t rows = w->size() / (stage.name == "feed-forward up" ? f : h);
      const std::uint64_t columns = w->size() / rows;
      OVU_TRY(sim::write_blocks(card, matrix_of(rows, columns, *w), stage.weights, sim::C16));
    }
    if (!stage.affine.empty()) {
      // Any stage with affine rows that is not "layer norm 1" gets the second layer norm's scale
      // and shift.
      const bool first = stage.name == "layer norm 1";
      const Matrix affine = affine_of(first ? values.norm1_scale : values.norm2_scale,
                                      first ? values.norm1_shift : values.norm2_shift);
      std::vector<BlockPlacement> rows;
      for (const RowShardPlacement& row : stage.affine) {
        rows.push_back({.tensor = row.tensor, .tile = row.tile, .address = row.address, .block_row = 0,
                        .block_column = 0, .row_start = row.row_start, .rows = row.rows, .column_start = 0,
                        .columns = row.columns});
      }
      OVU_TRY(sim::write_blocks(card, affine, rows, sim::C16));
    }
  }
  return {};
}

// Takes the key blocks of the first "attention" stage; a plan without one yields an empty list.
std::vector<std::uint64_t> key_blocks_of(const EncoderLayerPlan& plan) {
  for (const LayerStage& stage : plan.stages) {
    if (stage.name == "attention") return {stage.key_blocks.begin(), stage.key_blocks.end()};
  }
  return {};
}

}  // namespace

// Layer norms of width `hidden` that change nothing (scale 1, shift 0), which makes `plain` true
// for these values.
EncoderLayerValues plain_layer_values(EncoderWeights weights, std::uint64_t hidden) {
  return {.weights = std::move(weights),
          .norm1_scale = std::vector<float>(hidden, 1.0F),
          .norm1_shift = std::vector<float>(hidden, 0.0F),
          .norm2_scale = std::vector<float>(hidden, 1.0F),
          .norm2_shift = std::vector<float>(hidden, 0.0F)};
}

sim::Result<Matrix> host_encoder_layers(const EncoderLayerConfig& config, const Matrix& input,
                                        const std::vector<EncoderLayerValues>& layers,
                                        const std::vector<std::uint64_t>& key_blocks) {
  return evaluate(config, input, layers, key_blocks);
}

// perturbation_bounds requires sizes that have already been checked, so the check runs first and
// reports a bad size as an error.
sim::Result<std::vector<double>> encoder_reference_bounds(const EncoderLayerConfig& config, const Matrix& input,
                                                          const std::vector<EncoderLayerValues>& layers,
                                                          unsigned threads) {
  OVU_TRY(check_sizes(config, input, layers));
  return perturbation_bounds(config, input, layers, threads);
}

// The ratio is printed with three decimals; a value above 1 goes with "OUTSIDE".
std::string describe(const ReferenceComparison& c) {
  return fmt::format("largest absolute difference {:.6g}, largest relative difference {:.6g} (of the largest reference "
                     "value); bound from FP16 storage up to {:.6g} by element, the largest difference {:.3f} of its bound: "
                     "{}",
                     c.largest_absolute, c.largest_relative, c.bound, c.largest_ratio, c.within ? "within" : "OUTSIDE");
}

// Checks the inputs, lowers and runs the plan with fill placing the values, and reads back the
// residual stream. Depending on the options, it then compares the output bit for bit with the host
// evaluation and against the FP32 reference within the perturbation bounds.
sim::Result<EncoderLayerRun> run_encoder_layers(const EncoderLayerPlan& plan, const EncoderLayerConfig& config,
                                                const Matrix& input, const std::vector<EncoderLayerValues>& layers,
                                                const exchange::Topology& topology, const EncoderRunOptions& options) {
  // The plan fixes the layer count, and fill indexes `layers` by each stage's layer, so the two
  // counts must agree.
  if (layers.size() != plan.layers) {
    return std::unexpected(
        host_error(fmt::format("the plan has {} layers but values for {} were given", plan.layers, layers.size())));
  }
  OVU_TRY(check_sizes(config, input, layers));
  const std::vector<std::uint64_t> key_blocks = key_blocks_of(plan);
  OVU_ASSIGN_OR_RETURN(Ran ran, lower_and_run(plan.schedule, topology, options.mutations, [&](sim::Card& card) {
                         return fill(card, plan, config, input, layers);
                       }));
  // The output is read from the same activation shards the input was written to, as a
  // sequence_length × hidden_size matrix.
  OVU_ASSIGN_OR_RETURN(Matrix got, sim::read_blocks(ran.card, stream_blocks(plan.activations), sim::C16,
                                                    config.sequence_length, config.hidden_size));
  EncoderLayerRun run;
  run.report = std::move(ran.report);
  run.simulation_seconds = ran.seconds;
  // Without a host evaluation the run returns here, with no FP32 reference comparison.
  if (!options.host_evaluation) {
    run.comparison = sim::compare_bits(got, run.expected);
    run.got = std::move(got);
    return run;
  }
  OVU_ASSIGN_OR_RETURN(Matrix expected, evaluate(config, input, layers, key_blocks));
  run.comparison = sim::compare_bits(got, expected);
  // The FP32 reference knows no layer-norm affine, so it is compared only when asked for and when
  // every layer is plain.
  if (options.compare_reference && std::ranges::all_of(layers, plain)) {
    std::vector<float> reference;
    // Reference values given by the caller replace computing them, and they must have exactly one
    // value per output element.
    if (options.reference_values) {
      if (options.reference_values->size() != got.values.size()) {
        return std::unexpected(host_error(fmt::format("{} reference values were given for an output of {}",
                                                      options.reference_values->size(), got.values.size())));
      }
      reference = *options.reference_values;
    } else {
      const EncoderConfig encoder{.sequence = config.sequence_length,
                                  .hidden = config.hidden_size,
                                  .heads = config.attention_heads,
                                  .feed_forward = config.feed_forward_size};
      // The reference chain starts from the unrounded input values and feeds each layer's
      // reference output into the next layer.
      reference = input.values;
      for (const EncoderLayerValues& layer : layers) {
        auto next = encoder_reference(encoder, reference, layer.weights, options.reference_threads);
        if (!next) return std::unexpected(host_error(to_string(next.error())));
        reference = std::move(*next);
      }
    }
    const std::vector<double> bounds = perturbation_bounds(config, input, layers, options.reference_threads);
    ReferenceComparison compared;
    double largest_reference = 0;
    bool finite = true;
    bool inside = true;
    // Each element is judged against its own bound. `largest_ratio` uses the raw difference where
    // the bound is 0, so any difference there still counts against it.
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const double difference = std::fabs(static_cast<double>(got.values[i]) - reference[i]);
      const double bound = bounds[i];
      finite = finite && std::isfinite(difference);
      inside = inside && difference <= bound;
      compared.bound = std::max(compared.bound, bound);
      compared.largest_ratio = std::max(compared.largest_ratio, bound > 0 ? difference / bound : difference);
      compared.largest_absolute = std::max(compared.largest_absolute, difference);
      largest_reference = std::max(largest_reference, std::fabs(static_cast<double>(reference[i])));
    }
    // A NaN difference would be passed over by std::max, so any non-finite difference forces the
    // largest absolute difference to infinity.
    if (!finite) compared.largest_absolute = std::numeric_limits<double>::infinity();
    // Relative to the largest reference magnitude in the whole output; when every reference value
    // is 0 the absolute difference is reported instead.
    compared.largest_relative = largest_reference > 0 ? compared.largest_absolute / largest_reference
                                                      : compared.largest_absolute;
    compared.within = finite && inside;
    run.reference = compared;
  }
  run.got = std::move(got);
  run.expected = std::move(expected);
  return run;
}

// Splits the run's cycles and multiply-adds into five parts indexed 0–4. Each phase belongs to the
// part of the stage that covers it, and phases no stage covers count as conversions.
std::vector<LayerTimePart> split_layer_time(const EncoderLayerPlan& plan, const sim::RunReport& report) {
  std::vector<LayerTimePart> parts{{"layer norm"}, {"projections"}, {"attention"}, {"feed-forward"}, {"conversions"}};
  const auto part_of_stage = [](const std::string& name) -> std::size_t {
    if (name.starts_with("layer norm")) return 0;
    if (name.ends_with("projection")) return 1;
    if (name.starts_with("attention")) return 2;
    if (name.starts_with("feed-forward") || name == "GELU") return 3;
    return 4;  // the residual adds
  };
  const Schedule& schedule = plan.schedule;
  std::vector<std::size_t> part(schedule.phases.size(), 4);
  for (const LayerStage& stage : plan.stages) {
    // Stops at the schedule's last phase even if a stage claims phases beyond it.
    for (std::uint64_t p = stage.first_phase; p < stage.first_phase + stage.phase_count && p < part.size(); ++p) {
      part[p] = part_of_stage(stage.name);
    }
  }
  // Walks backwards so that a phase without compute takes the part of the phase after it,
  // including through a chain of such phases. For example, an exchange followed by a
  // query-projection GEMM counts as projections. Compute phases whose commands include a residual
  // add or a C16 attention pack count as conversions.
  for (std::size_t p = schedule.phases.size(); p-- > 0;) {
    if (const auto* compute = schedule.phases[p].compute()) {
      const bool converts = std::ranges::any_of(compute->commands, [](const KernelCommand& c) {
        const std::string& op = c.specialization.operation;
        return op == kernels::ADD_F16_C16_TO_ROW_MAJOR || (op.starts_with("attention_pack_") && op.ends_with("_c16"));
      });
      if (converts) part[p] = 4;
    } else if (p + 1 < part.size()) {
      part[p] = part[p + 1];
    }
  }
  // Report phases beyond the schedule are skipped.
  for (const sim::PhaseRun& phase : report.phases) {
    if (phase.phase >= part.size()) continue;
    parts[part[phase.phase]].cycles += phase.cycles;
    parts[part[phase.phase]].multiply_adds += phase.multiply_adds;
  }
  return parts;
}

}  // namespace ovu::runs
