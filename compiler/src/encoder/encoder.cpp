/*
 * Builds the encoder graph (layer norm, attention, feed-forward and two residual adds) and
 * deterministic weights for it, along with debug printers for the config and the weights. The
 * weights are filled from a 101-entry table of values, so any seed and size give the same numbers
 * on every run.
 */
#include "ovu/encoder/encoder.hpp"

#include <array>
#include <cmath>
#include <optional>

#include "ovu/checked.hpp"
#include "ovu/debug.hpp"

namespace ovu {

namespace {

constexpr float LAYER_NORM_EPSILON = 1e-5F;

// Element i of the flat vector is (n − 50) / sqrt(50 × rows), where n starts at 31 × (seed mod
// 101) mod 101 and grows by 17 mod 101 per element. For seed 1, n runs 31, 48, 65, …, so the
// values are −19, −2, 15, … over the scale.
std::vector<float> deterministic_matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t seed) {
  // The numerator takes only 101 values, so each value is computed once with exactly the
  // formula's operations and then looked up; the numerator steps by 17 modulo 101 along i.
  const float scale = std::sqrt(50.0F * static_cast<float>(rows));
  std::array<float, 101> by_numerator{};
  for (std::uint64_t n = 0; n < by_numerator.size(); ++n) {
    by_numerator[n] = (static_cast<float>(n) - 50.0F) / scale;
  }
  std::vector<float> values(rows * columns);
  // Seeds 1 to 6 start at different numerators, so the six weight matrices differ.
  std::uint64_t numerator = (31 * (seed % 101)) % 101;
  for (float& value : values) {
    value = by_numerator[numerator];
    numerator = (numerator + 17) % 101;
  }
  return values;
}

// Floats of the six weight matrices, or nothing when the count leaves 64 bits.
std::optional<std::uint64_t> weight_floats(std::uint64_t hidden, std::uint64_t feed_forward) {
  const auto square = checked_mul(hidden, hidden);
  const auto wide = checked_mul(hidden, feed_forward);
  const auto squares = square ? checked_mul<std::uint64_t>(*square, 4) : std::nullopt;
  const auto wides = wide ? checked_mul<std::uint64_t>(*wide, 2) : std::nullopt;
  return squares && wides ? checked_add(*squares, *wides) : std::nullopt;
}

}  // namespace

Result<EncoderWeights> EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const auto floats = weight_floats(h, f);
  // Compares floats against the limit divided by 4 bytes, so the weights' byte size never passes
  // `REFERENCE_MEMORY_LIMIT`.
  if (!floats || *floats > REFERENCE_MEMORY_LIMIT / sizeof(float)) {
    return graph_error("encoder weights exceed the 4 GiB host memory limit");
  }
  // w1 is h × f and w2 is f × h, matching the weight shapes of `encoder_graph`.
  return EncoderWeights{
      deterministic_matrix(h, h, 1), deterministic_matrix(h, h, 2), deterministic_matrix(h, h, 3),
      deterministic_matrix(h, h, 4), deterministic_matrix(h, f, 5), deterministic_matrix(f, h, 6),
  };
}

Result<Graph> encoder_graph(const EncoderConfig& config) {
  // `heads` is used only in this divisibility check: hidden 768 with 12 heads passes, and with 7
  // heads it fails.
  if (config.hidden == 0 || config.sequence == 0 || config.heads == 0 || config.hidden % config.heads != 0) {
    return graph_error("invalid encoder dimensions");
  }
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;

  Graph g;
  const TensorId input = g.input("input", {s, h});
  const TensorId wq = g.weight("wq", {h, h});
  const TensorId wk = g.weight("wk", {h, h});
  const TensorId wv = g.weight("wv", {h, h});
  const TensorId wo = g.weight("wo", {h, h});
  const TensorId w1 = g.weight("w1", {h, f});
  const TensorId w2 = g.weight("w2", {f, h});

  OVU_ASSIGN_OR_RETURN(const TensorId norm1, g.layer_norm("norm1", input, LAYER_NORM_EPSILON));
  OVU_ASSIGN_OR_RETURN(const TensorId q, g.matmul("q", norm1, wq));
  OVU_ASSIGN_OR_RETURN(const TensorId k, g.matmul("k", norm1, wk));
  OVU_ASSIGN_OR_RETURN(const TensorId v, g.matmul("v", norm1, wv));
  OVU_ASSIGN_OR_RETURN(const TensorId k_transpose, g.transpose("k_transpose", k, {1, 0}));
  // q (s × h) times kᵀ (h × s) gives s × s scores, normalized along axis 1, so each row sums over
  // keys.
  OVU_ASSIGN_OR_RETURN(const TensorId scores, g.matmul("attention_scores", q, k_transpose));
  OVU_ASSIGN_OR_RETURN(const TensorId softmax, g.softmax("attention_softmax", scores, 1));
  OVU_ASSIGN_OR_RETURN(const TensorId context, g.matmul("attention_context", softmax, v));
  OVU_ASSIGN_OR_RETURN(const TensorId projection, g.matmul("attention_projection", context, wo));
  // The first residual adds the raw input. The second, at the end, adds this residual rather than
  // `norm2`.
  OVU_ASSIGN_OR_RETURN(const TensorId residual, g.add("attention_residual", input, projection));
  OVU_ASSIGN_OR_RETURN(const TensorId norm2, g.layer_norm("norm2", residual, LAYER_NORM_EPSILON));
  OVU_ASSIGN_OR_RETURN(const TensorId up, g.matmul("ffn_up", norm2, w1));
  OVU_ASSIGN_OR_RETURN(const TensorId activated, g.gelu("ffn_gelu", up));
  OVU_ASSIGN_OR_RETURN(const TensorId down, g.matmul("ffn_down", activated, w2));
  OVU_ASSIGN_OR_RETURN(const TensorId output, g.add("ffn_residual", residual, down));
  g.mark_output(output);
  return g;
}

std::ostream& operator<<(std::ostream& os, const EncoderConfig& config) {
  return debug::Record(os, "EncoderConfig")
      .field("sequence", config.sequence)
      .field("hidden", config.hidden)
      .field("heads", config.heads)
      .field("feed_forward", config.feed_forward)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const EncoderWeights& weights) {
  return debug::Record(os, "EncoderWeights")
      .field("wq", weights.wq)
      .field("wk", weights.wk)
      .field("wv", weights.wv)
      .field("wo", weights.wo)
      .field("w1", weights.w1)
      .field("w2", weights.w2)
      .finish();
}

}  // namespace ovu
