// Matching a graph against the encoder layer, from its output back to its input.
#include "ovu/onnx/encoder_layer.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

namespace ovu {

namespace {

using Shape = std::vector<std::uint64_t>;
using Failure = std::unexpected<std::string>;

template <class T>
using Matched = std::expected<T, std::string>;

// Gives the operator name used in failure messages; a tag not listed in the switch is shown as
// "?".
const char* kind_name(OpKindTag tag) {
  switch (tag) {
    case OpKindTag::MatMul: return "MatMul";
    case OpKindTag::Add: return "Add";
    case OpKindTag::Mul: return "Mul";
    case OpKindTag::Reshape: return "Reshape";
    case OpKindTag::Transpose: return "Transpose";
    case OpKindTag::LayerNorm: return "LayerNorm";
    case OpKindTag::Softmax: return "Softmax";
    case OpKindTag::Gelu: return "Gelu";
  }
  return "?";
}

// Walks the graph backwards from its single output, accepting one expected operation at a time,
// and records each accepted operation in used_. A match fails at the first operation or weight
// that does not fit, with a message naming that part of the layer. Because used_ and scale_ build
// up during a match, each recognise_encoder_layer call builds a fresh matcher.
class LayerMatcher {
 public:
  LayerMatcher(const Graph& graph, const std::map<TensorId, std::vector<float>>& weights)
      : graph_(graph), weights_(weights) {}

  // The feed-forward block is matched first because it yields the residual tensor, whose producing
  // Add is the attention block's output.
  Matched<RecognisedEncoderLayer> match() {
    if (graph_.outputs.size() != 1) {
      return Failure(fmt::format("the graph has {} outputs; an encoder layer has one", graph_.outputs.size()));
    }
    RecognisedEncoderLayer layer;
    layer.output = graph_.outputs[0];
    OVU_ASSIGN_OR_RETURN(const Op* second, made_by(layer.output, OpKindTag::Add, "the feed-forward residual"));
    OVU_ASSIGN_OR_RETURN(const TensorId residual, feed_forward(*second, layer));
    OVU_ASSIGN_OR_RETURN(const Op* first, made_by(residual, OpKindTag::Add, "the attention residual"));
    OVU_TRY(attention(*first, layer));
    // used_ is a set, so an operation reached twice counts once. For example, a graph of 24
    // operations whose layer accounts for 23 fails with "the graph computes 1 operations besides
    // the layer's".
    if (used_.size() != graph_.ops.size()) {
      return Failure(fmt::format("the graph computes {} operations besides the layer's", graph_.ops.size() - used_.size()));
    }
    return layer;
  }

 private:
  // Indexes the tensor table directly without a bounds check, so it relies on ids taken from the
  // graph's own ops and outputs.
  const Tensor& tensor(TensorId id) const { return graph_.tensors[id.value]; }

  // The operation of kind `tag` that computes `id`.
  Matched<const Op*> made_by(TensorId id, OpKindTag tag, std::string_view part) {
    const Tensor& t = tensor(id);
    if (!t.producer) return Failure(fmt::format("{}: '{}' is not computed, expected {}", part, t.name, kind_name(tag)));
    const Op& op = graph_.ops[t.producer->value];
    if (op.kind.tag() != tag) {
      return Failure(fmt::format("{}: '{}' is computed by {}, expected {}", part, t.name, kind_name(op.kind.tag()),
                                 kind_name(tag)));
    }
    // An operation is marked as used only after its kind has matched, so a failed lookup leaves
    // used_ unchanged.
    used_.insert(op.id);
    return &op;
  }

  // The values of a weight of the given shape.
  Matched<const std::vector<float>*> weight(TensorId id, const Shape& shape, std::string_view part) const {
    const Tensor& t = tensor(id);
    const auto it = weights_.find(id);
    // A tensor must be both a Weight and have values in the map; either one alone fails with "is
    // not a weight".
    if (t.kind != TensorKind::Weight || it == weights_.end()) {
      return Failure(fmt::format("{}: '{}' is not a weight", part, t.name));
    }
    // The shape must match exactly, so a bias of [1, 768] does not match an expected [768].
    if (t.shape != shape) {
      return Failure(fmt::format("{}: '{}' has shape {}, expected {}", part, t.name, format_shape(t.shape),
                                 format_shape(shape)));
    }
    // Points into the caller's weight map. The map is held by reference, so the pointer stays
    // valid only while that map lives.
    return &it->second;
  }

  // A 2-D product of `left`-side input by a weight [inner, columns]; returns the left operand.
  Matched<TensorId> projection(TensorId id, std::uint64_t inner, std::uint64_t columns, std::vector<float>& values,
                               std::string_view part) {
    OVU_ASSIGN_OR_RETURN(const Op* op, made_by(id, OpKindTag::MatMul, part));
    // Only the right operand is checked as a weight of shape [inner, columns]. The left operand is
    // handed back for the caller to follow further up the graph.
    OVU_ASSIGN_OR_RETURN(const std::vector<float>* w, weight(op->inputs[1], {inner, columns}, part));
    values = *w;
    return op->inputs[0];
  }

  // A layer norm of `id`'s producer over the rows; returns its input.
  Matched<TensorId> layer_norm(TensorId id, std::uint64_t width, std::vector<float>& scale, std::vector<float>& bias,
                               float& epsilon, std::string_view part) {
    OVU_ASSIGN_OR_RETURN(const Op* op, made_by(id, OpKindTag::LayerNorm, part));
    // Epsilon is written before the weights are checked. The second layer norm writes it into the
    // layer, while the first writes it into a local value that is compared with the layer's
    // afterwards.
    epsilon = op->kind.get<OpKind::LayerNorm>()->epsilon;
    // Three inputs carry scale and bias rows of length width. With any other input count, rows of
    // ones and zeros of that width are filled in.
    if (op->inputs.size() == 3) {
      OVU_ASSIGN_OR_RETURN(const std::vector<float>* s, weight(op->inputs[1], {width}, part));
      OVU_ASSIGN_OR_RETURN(const std::vector<float>* b, weight(op->inputs[2], {width}, part));
      scale = *s;
      bias = *b;
    } else {
      scale.assign(width, 1.0F);
      bias.assign(width, 0.0F);
    }
    return op->inputs[0];
  }

  // residual + gelu(norm2(residual) × w1) × w2; returns the residual.
  Matched<TensorId> feed_forward(const Op& add, RecognisedEncoderLayer& layer) {
    // The down projection is the operand computed by a MatMul whose left operand is a GELU.
    for (int side = 0; side < 2; ++side) {
      const TensorId down = add.inputs[side];
      const TensorId residual = add.inputs[1 - side];
      const Tensor& d = tensor(down);
      // The Add may list its operands in either order. The first operand computed by a MatMul
      // becomes the down projection, and any later failure is returned rather than retried with
      // the other side.
      if (!d.producer || graph_.ops[d.producer->value].kind.tag() != OpKindTag::MatMul) continue;
      const Shape& shape = tensor(residual).shape;
      if (shape.size() != 2) return Failure("the feed-forward residual: the activations are not a matrix");
      // The hidden size comes from the residual's columns. For a [128, 768] residual, hidden is
      // 768.
      const std::uint64_t hidden = shape[1];
      const Tensor& w2 = tensor(graph_.ops[d.producer->value].inputs[1]);
      if (w2.shape.size() != 2) return Failure(fmt::format("the feed-forward down projection: '{}' is not a matrix", w2.name));
      // The feed-forward size is taken from w2's rows; a w2 of [3072, 768] gives 3072. The
      // projection then checks that w2 is [3072, hidden], and the up projection checks that w1 is
      // [hidden, 3072].
      layer.config.feed_forward = w2.shape[0];
      OVU_ASSIGN_OR_RETURN(const TensorId activated,
                           projection(down, layer.config.feed_forward, hidden, layer.weights.w2,
                                      "the feed-forward down projection"));
      OVU_ASSIGN_OR_RETURN(const Op* gelu, made_by(activated, OpKindTag::Gelu, "the feed-forward activation"));
      OVU_ASSIGN_OR_RETURN(const TensorId normalised,
                           projection(gelu->inputs[0], hidden, layer.config.feed_forward, layer.weights.w1,
                                      "the feed-forward up projection"));
      OVU_ASSIGN_OR_RETURN(const TensorId norm_input, layer_norm(normalised, hidden, layer.norm2_scale,
                                                                 layer.norm2_bias, layer.epsilon, "the second layer norm"));
      // The second layer norm must read exactly the tensor that the residual Add also reads. A
      // copy computed elsewhere does not match.
      if (norm_input != residual) return Failure("the second layer norm: it does not read the attention residual");
      return residual;
    }
    return Failure("the feed-forward residual: neither operand is the feed-forward down projection");
  }

  // Transpose(Reshape(source, [sequence, heads, head]), permutation); returns the source.
  Matched<TensorId> heads_of(TensorId id, const Shape& permutation, std::string_view part, Shape& split) {
    OVU_ASSIGN_OR_RETURN(const Op* transpose, made_by(id, OpKindTag::Transpose, part));
    // The permutation must equal the expected one exactly. Queries and values use [1, 0, 2], and
    // keys use [1, 2, 0].
    if (transpose->kind.get<OpKind::Transpose>()->permutation != permutation) {
      return Failure(fmt::format("{}: the heads are transposed by another permutation", part));
    }
    OVU_ASSIGN_OR_RETURN(const Op* reshape, made_by(transpose->inputs[0], OpKindTag::Reshape, part));
    // Holds the Reshape's target shape, which the caller compares across queries, keys and values.
    split = reshape->kind.get<OpKind::Reshape>()->shape;
    if (split.size() != 3) return Failure(fmt::format("{}: the heads are not split as [sequence, heads, head size]", part));
    return reshape->inputs[0];
  }

  // The attention block: input + projection(merge(softmax(scale × q kᵀ) v)).
  Matched<TensorId> attention(const Op& add, RecognisedEncoderLayer& layer) {
    // Side 0 is chosen if it is an Input, otherwise side 1. The check below then rejects the case
    // where side 1 is not an Input either.
    const int input_side = tensor(add.inputs[0]).kind == TensorKind::Input ? 0 : 1;
    const TensorId input = add.inputs[input_side];
    if (tensor(input).kind != TensorKind::Input) return Failure("the attention residual: neither operand is the layer input");
    layer.input = input;
    const Shape& shape = tensor(input).shape;
    if (shape.size() != 2) return Failure("the attention residual: the layer input is not a matrix");
    const std::uint64_t sequence = shape[0];
    const std::uint64_t hidden = shape[1];
    layer.config.sequence = sequence;
    layer.config.hidden = hidden;
    OVU_ASSIGN_OR_RETURN(const TensorId merged,
                         projection(add.inputs[1 - input_side], hidden, hidden, layer.weights.wo, "the output projection"));
    OVU_ASSIGN_OR_RETURN(const Op* merge, made_by(merged, OpKindTag::Reshape, "the merge of the heads"));
    if (merge->kind.get<OpKind::Reshape>()->shape != Shape{sequence, hidden}) {
      return Failure("the merge of the heads: the context is not reshaped to [sequence, hidden]");
    }
    Shape split;
    OVU_ASSIGN_OR_RETURN(const TensorId context, heads_of_merge(merge->inputs[0]));
    OVU_ASSIGN_OR_RETURN(const Op* weighted, made_by(context, OpKindTag::MatMul, "the attention context"));
    OVU_ASSIGN_OR_RETURN(const Op* softmax, made_by(weighted->inputs[0], OpKindTag::Softmax, "the attention softmax"));
    // The scores are [heads, sequence, sequence], so axis 2 runs over the keys.
    if (softmax->kind.get<OpKind::Softmax>()->axis != 2) {
      return Failure("the attention softmax: it does not run over the keys");
    }
    // Also records the scaling constant in scale_ for check_scale.
    OVU_ASSIGN_OR_RETURN(const TensorId scores, scaled_scores(softmax->inputs[0], layer));
    OVU_ASSIGN_OR_RETURN(const Op* product, made_by(scores, OpKindTag::MatMul, "the attention scores"));
    // [sequence, heads, head] transposed by [1, 0, 2] gives [heads, sequence, head]. The keys' [1,
    // 2, 0] gives [heads, head, sequence], so the score product is q times k transposed.
    OVU_ASSIGN_OR_RETURN(const TensorId q, heads_of(product->inputs[0], {1, 0, 2}, "the query heads", split));
    layer.config.heads = split[1];
    // For sequence 128 and hidden 768, a split of [128, 12, 64] is expected and 12 × 64 = 768
    // passes. With 5 heads, 768 / 5 = 153 and 5 × 153 = 765 fails. The zero test avoids dividing
    // by zero heads.
    const Shape expected_split{sequence, layer.config.heads, layer.config.heads == 0 ? 0 : hidden / layer.config.heads};
    if (split != expected_split || layer.config.heads * expected_split[2] != hidden) {
      return Failure("the query heads: the heads do not split the hidden size");
    }
    Shape k_split, v_split;
    OVU_ASSIGN_OR_RETURN(const TensorId k, heads_of(product->inputs[1], {1, 2, 0}, "the key heads", k_split));
    OVU_ASSIGN_OR_RETURN(const TensorId v, heads_of(weighted->inputs[1], {1, 0, 2}, "the value heads", v_split));
    if (k_split != split || v_split != split) return Failure("the key and value heads: not split as the queries are");
    // Runs only after the heads count has been read from the split, since the expected scale
    // depends on it.
    OVU_TRY(check_scale(layer));
    OVU_ASSIGN_OR_RETURN(const TensorId nq, projection(q, hidden, hidden, layer.weights.wq, "the query projection"));
    OVU_ASSIGN_OR_RETURN(const TensorId nk, projection(k, hidden, hidden, layer.weights.wk, "the key projection"));
    OVU_ASSIGN_OR_RETURN(const TensorId nv, projection(v, hidden, hidden, layer.weights.wv, "the value projection"));
    // All three projections must read the same tensor, which must be the first layer norm's
    // output.
    if (nq != nk || nq != nv) return Failure("the projections: queries, keys and values read different tensors");
    float epsilon = 0.0F;
    OVU_ASSIGN_OR_RETURN(const TensorId norm_input,
                         layer_norm(nq, hidden, layer.norm1_scale, layer.norm1_bias, epsilon, "the first layer norm"));
    if (norm_input != input) return Failure("the first layer norm: it does not read the layer input");
    // The two epsilons are compared for exact equality, as the recognised layer holds one epsilon
    // for both layer norms.
    if (epsilon != layer.epsilon) return Failure("the layer norms: their epsilons differ");
    return input;
  }

  // Transpose(context heads, [1, 0, 2]) ahead of the merge; returns the context heads.
  Matched<TensorId> heads_of_merge(TensorId id) {
    OVU_ASSIGN_OR_RETURN(const Op* transpose, made_by(id, OpKindTag::Transpose, "the merge of the heads"));
    // [heads, sequence, head] transposed by [1, 0, 2] gives [sequence, heads, head], which the
    // merge Reshape flattens to [sequence, hidden].
    if (transpose->kind.get<OpKind::Transpose>()->permutation != Shape{1, 0, 2}) {
      return Failure("the merge of the heads: the heads are transposed by another permutation");
    }
    return transpose->inputs[0];
  }

  // scores × a constant (either side); returns the scores and notes the constant.
  Matched<TensorId> scaled_scores(TensorId id, const RecognisedEncoderLayer&) {
    OVU_ASSIGN_OR_RETURN(const Op* mul, made_by(id, OpKindTag::Mul, "the score scaling"));
    // Side 1 is taken as the constant when it is a Weight, otherwise side 0. In either case the
    // constant must have values in the weight map.
    const int constant_side = tensor(mul->inputs[1]).kind == TensorKind::Weight ? 1 : 0;
    const auto it = weights_.find(mul->inputs[constant_side]);
    if (it == weights_.end() || it->second.empty()) return Failure("the score scaling: the scores are not scaled by a constant");
    // A constant of any length is accepted as long as every entry equals the first one.
    for (float value : it->second) {
      if (value != it->second[0]) return Failure("the score scaling: the scale is not one value");
    }
    scale_ = it->second[0];
    return mul->inputs[1 - constant_side];
  }

  // The attention kernels scale the scores by 1/sqrt(head size).
  Matched<bool> check_scale(const RecognisedEncoderLayer& layer) const {
    // The head size is found by integer division. With hidden 768 and 12 heads it is 64, so the
    // expected scale is 0.125.
    const double head = static_cast<double>(layer.config.hidden / layer.config.heads);
    const double expected = 1.0 / std::sqrt(head);
    // The tolerance is relative. For an expected scale of 0.125, the scale must lie within 1.25e-7
    // of it.
    if (std::fabs(scale_ - expected) > 1e-6 * expected) {
      return Failure(fmt::format("the score scaling: the scores are scaled by {}, not by 1/sqrt({})", scale_, head));
    }
    return true;
  }

  const Graph& graph_;
  const std::map<TensorId, std::vector<float>>& weights_;
  std::set<OpId> used_;
  float scale_ = 0.0F;
};

}  // namespace

std::expected<RecognisedEncoderLayer, std::string> recognise_encoder_layer(
    const Graph& graph, const std::map<TensorId, std::vector<float>>& weights) {
  // The graph is validated before any matching, and a validation error becomes the failure
  // message.
  if (auto valid = graph.validate(); !valid) return Failure(to_string(valid.error()));
  return LayerMatcher(graph, weights).match();
}

}  // namespace ovu
