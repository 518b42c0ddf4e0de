#pragma once
// Recognising one transformer encoder layer with pre-normalisation in a graph, as exporters write
// it: a layer norm, Q/K/V projections, heads taken apart with Reshape and Transpose, batched score
// products scaled by 1/sqrt(head size), a softmax over the keys, batched context products put back
// together, the output projection and residual, a second layer norm, a GELU feed-forward block and
// the second residual. What is recognised can be planned by the encoder-layer planner.
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "ovu/encoder/encoder.hpp"
#include "ovu/graph.hpp"

namespace ovu {

struct RecognisedEncoderLayer {
  EncoderConfig config;    // sequence, hidden, heads, feed-forward
  EncoderWeights weights;  // the six projection matrices, row-major
  // The layer norms' scale and shift rows (ones and zeros when a layer norm has none).
  std::vector<float> norm1_scale, norm1_bias, norm2_scale, norm2_bias;
  float epsilon = 1e-5F;
  TensorId input{};
  TensorId output{};
};

// The layer `graph` computes with the values of its weights, or why it is none, naming the part
// that does not match: "the attention residual: neither operand is the layer input".
[[nodiscard]] std::expected<RecognisedEncoderLayer, std::string> recognise_encoder_layer(
    const Graph& graph, const std::map<TensorId, std::vector<float>>& weights);

}  // namespace ovu
