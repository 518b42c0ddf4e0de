/*
 * Turns each ONNX node, taken in the view's dependency order, into graph operations through
 * NodeMapper, which keeps two name tables: `tensors` for values that already have a graph tensor
 * and `constants` for values known at import time. map first asks find_gelu_subgraphs for
 * written-out GELUs, emits one gelu at each root and skips the nodes each one absorbs, then hands
 * every other node to map_node, which dispatches on the operator type. A FLOAT constant becomes a
 * weight only when it is read as an operand, through tensor_of, which then caches it in `tensors`.
 * Division is rewritten as multiplication by a new reciprocal constant. Every refusal goes through
 * node_error, and bind records each result under the node's first output name.
 */
#include "node_mapping.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ovu/strided.hpp"

namespace ovu::onnx_import {

namespace {

using Shape = std::vector<std::uint64_t>;

// Values the import itself stores (constants broadcast to a full shape, zero biases): 1 GiB at most.
constexpr std::uint64_t MATERIALISED_VALUE_LIMIT = std::uint64_t{1} << 28;

std::string shape_text(const Shape& shape) { return format_shape(shape); }

// Refuses any attribute outside `allowed`.
std::expected<void, ImportError> check_attributes(const ::onnx::NodeProto& node,
                                                  std::initializer_list<std::string_view> allowed) {
  // An empty `allowed` list refuses every attribute, as the elementwise mappers use it.
  for (const auto& attribute : node.attribute()) {
    if (std::ranges::find(allowed, attribute.name()) == allowed.end()) {
      return std::unexpected(node_error(node, fmt::format("attribute '{}' is not supported", attribute.name())));
    }
  }
  return {};
}

// The first attribute of that name is returned; the pointer stays valid while the node lives.
const ::onnx::AttributeProto* attribute(const ::onnx::NodeProto& node, std::string_view name) {
  for (const auto& a : node.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

// A missing attribute gives `fallback`; a present one gives its integer field.
std::int64_t int_attribute(const ::onnx::NodeProto& node, std::string_view name, std::int64_t fallback) {
  const auto* a = attribute(node, name);
  return a != nullptr ? a->i() : fallback;
}

// Requires between `least` and `most` inputs and exactly one named output to be used.
std::expected<void, ImportError> check_arity(const ::onnx::NodeProto& node, int least, int most) {
  // Only the first output is checked; further outputs are left to each mapper. For least 2 and
  // most 3 a node with one input reads "it has 1 inputs, not 2 to 3".
  if (node.input_size() < least || node.input_size() > most) {
    const std::string wanted = least == most ? std::to_string(least) : fmt::format("{} to {}", least, most);
    return std::unexpected(node_error(node, fmt::format("it has {} inputs, not {}", node.input_size(), wanted)));
  }
  if (node.output_size() < 1 || node.output(0).empty()) return std::unexpected(node_error(node, "it has no output"));
  return {};
}

// An axis in [-rank, rank) as an index, or nothing.
std::optional<std::uint64_t> axis_index(std::int64_t axis, std::size_t rank) {
  // Negative axes count from the end: -1 with rank 3 gives 2, while 3 or -4 with rank 3 give
  // nothing.
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < -r || axis >= r) return std::nullopt;
  return static_cast<std::uint64_t>(axis < 0 ? axis + r : axis);
}

// The shape two operands broadcast to under the usual right-aligned rules, or nothing.
std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  // Axes are compared from the right, a missing axis counting as 1: [2, 1, 4] with [3, 1] gives
  // [2, 3, 4], while [2, 3] with [4] gives nothing because 3 and 4 differ and neither is 1.
  Shape result(std::max(a.size(), b.size()));
  for (std::size_t i = 0; i < result.size(); ++i) {
    const std::uint64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::uint64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (x != y && x != 1 && y != 1) return std::nullopt;
    result[result.size() - 1 - i] = std::max(x, y);
  }
  return result;
}

// `values` of shape `from` repeated to shape `to`, which it broadcasts to.
std::vector<float> expand(const std::vector<float>& values, const Shape& from, const Shape& to) {
  // `from` is aligned to the right of `to`; axes it lacks keep stride 0. From [3, 1] to [2, 3, 4]
  // the strides are [0, 1, 0], so each of the 3 values is repeated along the other two axes.
  const std::size_t rank = to.size();
  // Source stride per target axis: 0 where the source repeats.
  std::vector<std::uint64_t> stride(rank, 0);
  std::uint64_t step = 1;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const std::size_t axis = from.size() - 1 - i;
    if (from[axis] != 1) stride[rank - 1 - i] = step;
    step *= from[axis];
  }
  return gather_strided(values, to, stride);
}

bool is_default_domain(const ::onnx::NodeProto& node) { return node.domain().empty() || node.domain() == "ai.onnx"; }

}  // namespace

// Only a FLOAT constant holding exactly one value qualifies, whatever its dims, so [1, 1] with one
// value counts; integer constants and values computed by nodes give nothing. The GELU matcher
// reads constants through this.
std::optional<float> NodeMapper::float_scalar(const std::string& name) const {
  const auto it = constants.find(name);
  if (it == constants.end() || !it->second.is_float || it->second.floats.size() != 1) return std::nullopt;
  return it->second.floats[0];
}

// The shape goes to the graph and the values to model_.weights under the new id.
TensorId NodeMapper::add_weight(std::string name, std::vector<std::uint64_t> shape, std::vector<float> values) {
  const TensorId id = model_.graph.weight(std::move(name), std::move(shape));
  model_.weights[id] = std::move(values);
  return id;
}

// A cached tensor is returned first, so a constant is materialised at most once here; integer
// constants never become tensors.
std::optional<TensorId> NodeMapper::tensor_of(const std::string& name) {
  if (const auto it = tensors.find(name); it != tensors.end()) return it->second;
  const auto constant = constants.find(name);
  if (constant == constants.end() || !constant->second.is_float) return std::nullopt;
  Shape shape(constant->second.dims.begin(), constant->second.dims.end());
  // After this line a scalar constant has graph shape [1], not the empty dims it has in
  // `constants`.
  if (shape.empty()) shape = {1};  // a scalar is held as one value
  // A constant with a zero dimension is refused, as graph inputs are refused for them.
  if (std::ranges::find(shape, 0U) != shape.end()) return std::nullopt;
  const TensorId id = add_weight(name, std::move(shape), constant->second.floats);
  // Caching means every later reader shares the one weight.
  tensors[name] = id;
  return id;
}

std::expected<TensorId, ImportError> NodeMapper::operand(const ::onnx::NodeProto& node, int index) {
  // An empty name is an omitted optional input and is reported as missing.
  if (index >= node.input_size() || node.input(index).empty()) {
    return std::unexpected(node_error(node, fmt::format("input {} is missing", index)));
  }
  const std::string& name = node.input(index);
  if (const auto id = tensor_of(name)) return *id;
  return std::unexpected(node_error(node, fmt::format("input '{}' is not a tensor of FLOAT values", name)));
}

std::expected<void, ImportError> NodeMapper::bind(const ::onnx::NodeProto& node, const Result<TensorId>& result) {
  if (!result) {
    // The builder's message starts with the operation's name, which the node error already gives.
    std::string text = result.error().text();
    // The builder was given node.output(0) as the operation name: for output "y" and text "y:
    // shapes differ" only "shapes differ" is kept.
    const std::string prefix = node.output(0) + ": ";
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return std::unexpected(node_error(node, text));
  }
  // Recording the result lets later nodes find it as an operand through tensor_of.
  tensors[node.output(0)] = *result;
  return {};
}

std::expected<TensorId, ImportError> NodeMapper::broadcast_constant(const ::onnx::NodeProto& node,
                                                                    const std::string& name, const Shape& shape) {
  // The broadcast copy is named "<name> broadcast" and is not cached in `tensors`, so each
  // broadcast of one constant stores its own copy.
  const Constant& constant = constants.at(name);
  const Shape from(constant.dims.begin(), constant.dims.end());
  if (!constant.is_float) {
    return std::unexpected(node_error(node, fmt::format("input '{}' is not a tensor of FLOAT values", name)));
  }
  // The limit is checked before expand allocates anything.
  if (Tensor{.shape = shape}.elements() > MATERIALISED_VALUE_LIMIT) {
    return std::unexpected(node_error(node, fmt::format("broadcasting '{}' to {} would exceed the import's limit of "
                                                        "2^28 stored values",
                                                        name, shape_text(shape))));
  }
  return add_weight(fmt::format("{} broadcast", name), shape, expand(constant.floats, from, shape));
}

// Equal shapes take both inputs as they are; otherwise only a constant not yet a tensor may
// broadcast, and only up to the other operand's full shape. x [1, 128, 768] plus a constant bias
// [768] gives result [1, 128, 768] equal to x, so the bias is expanded to 98304 stored values.
std::expected<void, ImportError> NodeMapper::map_binary(const ::onnx::NodeProto& node, bool multiply) {
  OVU_TRY(check_arity(node, 2, 2));
  OVU_TRY(check_attributes(node, {}));
  // A tensor's shape comes from the graph and a constant's from its dims, so a scalar constant
  // here has shape [] until it is turned into a [1] tensor.
  const auto shape_of = [&](const std::string& name) -> std::optional<Shape> {
    if (const auto it = tensors.find(name); it != tensors.end()) return model_.graph.tensors[it->second.value].shape;
    if (const auto it = constants.find(name); it != constants.end()) {
      return Shape(it->second.dims.begin(), it->second.dims.end());
    }
    return std::nullopt;
  };
  const auto a = shape_of(node.input(0));
  const auto b = shape_of(node.input(1));
  // A name in neither table, such as the output of a node not yet mapped, is reported as missing.
  if (!a || !b) return std::unexpected(node_error(node, "an input is missing"));
  // Every branch that goes on overwrites both placeholders.
  std::expected<TensorId, ImportError> left = std::unexpected(ImportError{});
  std::expected<TensorId, ImportError> right = std::unexpected(ImportError{});
  const auto result = broadcast_shape(*a, *b);
  // A constant already turned into a tensor is treated as a tensor, so it is never broadcast a
  // second time.
  const auto is_constant = [&](int i) { return constants.contains(node.input(i)) && !tensors.contains(node.input(i)); };
  if (*a == *b) {
    left = operand(node, 0);
    right = operand(node, 1);
  } else if (result && *result == *a && is_constant(1)) {
    left = operand(node, 0);
    right = broadcast_constant(node, node.input(1), *result);
  } else if (result && *result == *b && is_constant(0)) {
    left = broadcast_constant(node, node.input(0), *result);
    right = operand(node, 1);
  } else {
    return std::unexpected(node_error(
        node, fmt::format("broadcasting {} with {} is not supported: only a constant operand broadcasts, to the "
                          "other operand's shape",
                          shape_text(*a), shape_text(*b))));
  }
  if (!left) return std::unexpected(left.error());
  if (!right) return std::unexpected(right.error());
  Graph& graph = model_.graph;
  // Both builders receive the node's first output as the operation name, which bind later strips
  // from their errors.
  return bind(node, multiply ? graph.mul(node.output(0), *left, *right) : graph.add(node.output(0), *left, *right));
}

std::expected<void, ImportError> NodeMapper::map_division(const ::onnx::NodeProto& node) {
  OVU_TRY(check_arity(node, 2, 2));
  OVU_TRY(check_attributes(node, {}));
  const auto divisor = constants.find(node.input(1));
  // The divisor must be a FLOAT constant not yet turned into a tensor; a divisor computed by nodes
  // is refused.
  if (divisor == constants.end() || !divisor->second.is_float || tensors.contains(node.input(1))) {
    return std::unexpected(node_error(node, "only division by a constant is supported"));
  }
  // The division becomes a product with the reciprocal, a constant of its own.
  Constant reciprocal = divisor->second;
  // Each value is inverted on its own; under IEEE float arithmetic a zero divisor gives an
  // infinite factor.
  for (float& value : reciprocal.floats) value = 1.0F / value;
  const std::string name = node.input(1) + " reciprocal";
  // insert_or_assign lets two Div nodes sharing a divisor each store the same reciprocal under one
  // name.
  constants.insert_or_assign(name, std::move(reciprocal));
  ::onnx::NodeProto product = node;
  product.set_input(1, name);
  OVU_TRY(map_binary(product, true));
  // The note is added only after the product mapped.
  model_.notes.push_back(fmt::format(
      "node \"{}\": division by a constant is computed as multiplication by its reciprocal", node_label(node)));
  return {};
}

std::expected<void, ImportError> NodeMapper::map_matmul(const ::onnx::NodeProto& node) {
  OVU_TRY(check_arity(node, 2, 2));
  OVU_TRY(check_attributes(node, {}));
  // Both operands must be tensors or FLOAT constants; an integer input fails here.
  OVU_ASSIGN_OR_RETURN(const TensorId left, operand(node, 0));
  OVU_ASSIGN_OR_RETURN(const TensorId right, operand(node, 1));
  const Shape& a = model_.graph.tensors[left.value].shape;
  const Shape& b = model_.graph.tensors[right.value].shape;
  if (a.size() == 2 && b.size() == 2) return bind(node, model_.graph.matmul(node.output(0), left, right));
  // Ranks must be equal: [1, 128, 768] times [768, 768] has ranks 3 and 2 and is refused.
  if (a.size() >= 3 && b.size() == a.size()) return bind(node, model_.graph.batched_matmul(node.output(0), left, right));
  return std::unexpected(node_error(
      node, fmt::format("operands {} x {}: only 2-D MatMul, or batches of equal rank, are supported", shape_text(a),
                        shape_text(b))));
}

std::expected<void, ImportError> NodeMapper::map_transpose(const ::onnx::NodeProto& node) {
  OVU_TRY(check_arity(node, 1, 1));
  OVU_TRY(check_attributes(node, {"perm"}));
  OVU_ASSIGN_OR_RETURN(const TensorId input, operand(node, 0));
  const std::size_t rank = model_.graph.tensors[input.value].shape.size();
  std::vector<std::uint64_t> permutation;
  // Negative entries are refused here; the rest of the permutation is handed to graph.transpose as
  // is.
  if (const auto* perm = attribute(node, "perm")) {
    for (std::int64_t axis : perm->ints()) {
      if (axis < 0) return std::unexpected(node_error(node, "invalid transpose permutation"));
      permutation.push_back(static_cast<std::uint64_t>(axis));
    }
  } else {
    // Without perm the axes are reversed: rank 3 gives [2, 1, 0].
    for (std::size_t axis = rank; axis-- > 0;) permutation.push_back(axis);
  }
  return bind(node, model_.graph.transpose(node.output(0), input, std::move(permutation)));
}

std::expected<void, ImportError> NodeMapper::map_reshape(const ::onnx::NodeProto& node) {
  OVU_TRY(check_arity(node, 2, 2));
  OVU_TRY(check_attributes(node, {"allowzero"}));
  OVU_ASSIGN_OR_RETURN(const TensorId input, operand(node, 0));
  const auto target = constants.find(node.input(1));
  // The target must be a 1-D integer constant, from an initializer, a Constant node or a fixed
  // integer input.
  if (target == constants.end() || target->second.is_float || target->second.dims.size() != 1) {
    return std::unexpected(node_error(
        node, fmt::format("its target shape '{}' is not a constant list of integers; ovu plans static shapes",
                          node.input(1))));
  }
  const bool allow_zero = int_attribute(node, "allowzero", 0) != 0;
  const Shape& in = model_.graph.tensors[input.value].shape;
  Shape shape;
  std::optional<std::size_t> inferred;
  std::uint64_t known = 1;
  // The first -1 is inferred; 0 copies the input extent at that position when allowzero is 0 and
  // the input has that axis; positive extents stay; any other value, including a second -1, is
  // refused. Input [1, 128, 768] with target [0, 0, 12, 64] gives [1, 128, 12, 64].
  for (std::size_t i = 0; i < target->second.integers.size(); ++i) {
    const std::int64_t extent = target->second.integers[i];
    if (extent == -1 && !inferred) {
      inferred = i;
      shape.push_back(1);
      continue;
    }
    if (extent == 0 && !allow_zero && i < in.size()) {
      shape.push_back(in[i]);
    } else if (extent > 0) {
      shape.push_back(static_cast<std::uint64_t>(extent));
    } else {
      return std::unexpected(node_error(
          node, fmt::format("target shape [{}] is not supported", fmt::join(target->second.integers, ", "))));
    }
    // Once any extent is 0, known stays 0 and the inferred extent is left at 1.
    known = shape.back() == 0 ? 0 : known * shape.back();
  }
  // Target [1, -1, 768] on input [1, 128, 768] gives known 768 and the inferred extent 98304 / 768
  // = 128.
  if (inferred && known != 0) shape[*inferred] = Tensor{.shape = in}.elements() / known;
  return bind(node, model_.graph.reshape(node.output(0), input, std::move(shape)));
}

std::expected<void, ImportError> NodeMapper::map_softmax(const ::onnx::NodeProto& node) {
  OVU_TRY(check_arity(node, 1, 1));
  OVU_TRY(check_attributes(node, {"axis"}));
  OVU_ASSIGN_OR_RETURN(const TensorId input, operand(node, 0));
  const std::size_t rank = model_.graph.tensors[input.value].shape.size();
  // From opset 13 the default axis is -1, before it 1.
  const std::int64_t requested = int_attribute(node, "axis", opset_ >= 13 ? -1 : 1);
  const auto axis = axis_index(requested, rank);
  if (!axis) return std::unexpected(node_error(node, "softmax axis out of range"));
  // Before opset 13 Softmax flattens the tensor into rows at its axis; only the last axis means
  // the same as a softmax along one axis.
  if (opset_ < 13 && *axis + 1 != rank) {
    return std::unexpected(node_error(
        node, fmt::format("Softmax of opset {} over axis {} of a rank-{} tensor flattens it; only the last axis "
                          "is supported there",
                          opset_, requested, rank)));
  }
  return bind(node, model_.graph.softmax(node.output(0), input, *axis));
}

std::expected<void, ImportError> NodeMapper::map_layer_norm(const ::onnx::NodeProto& node, const NodeView& view) {
  OVU_TRY(check_arity(node, 2, 3));
  OVU_TRY(check_attributes(node, {"axis", "epsilon", "stash_type"}));
  OVU_ASSIGN_OR_RETURN(const TensorId input, operand(node, 0));
  // A copy: adding the scale or bias as weights may move the graph's tensors.
  const Shape shape = model_.graph.tensors[input.value].shape;
  // Only the last axis is accepted: axis -1 or rank - 1.
  const auto axis = axis_index(int_attribute(node, "axis", -1), shape.size());
  if (!axis || *axis + 1 != shape.size()) {
    return std::unexpected(node_error(node, fmt::format("normalising over axis {} of a rank-{} tensor is not "
                                                        "supported; only the last axis",
                                                        int_attribute(node, "axis", -1), shape.size())));
  }
  // stash_type 1 is FLOAT statistics, and also the default when the attribute is absent.
  if (int_attribute(node, "stash_type", 1) != 1) {
    return std::unexpected(node_error(node, "statistics in a type other than FLOAT are not supported"));
  }
  const auto* epsilon = attribute(node, "epsilon");
  OVU_ASSIGN_OR_RETURN(const TensorId scale, operand(node, 1));
  const bool has_bias = node.input_size() == 3 && !node.input(2).empty();
  // The limit is checked before the zero bias is allocated.
  if (!has_bias && shape.back() > MATERIALISED_VALUE_LIMIT) {
    return std::unexpected(node_error(node, fmt::format("a zero bias of {} values would exceed the import's limit of "
                                                        "2^28 stored values",
                                                        shape.back())));
  }
  // A missing bias becomes a weight of zeros the length of the last dimension, named "<output>
  // bias".
  std::expected<TensorId, ImportError> bias =
      has_bias ? operand(node, 2)
               : add_weight(node.output(0) + " bias", {shape.back()}, std::vector<float>(shape.back(), 0.0F));
  if (!bias) return std::unexpected(bias.error());
  // The mean and inverse standard deviation outputs are statistics for training; a graph output
  // is left out with a note, a node reading them is refused.
  for (int i = 1; i < node.output_size(); ++i) {
    const std::string& statistic = node.output(i);
    if (statistic.empty()) continue;
    std::size_t readers = 0;
    // Readers are counted by scanning node inputs, not view.uses, so being a graph output alone
    // does not refuse the node; such an output is added to `dropped`, which mark_outputs skips.
    for (const auto* other : view.nodes) readers += std::ranges::count(other->input(), statistic);
    if (readers > 0) {
      return std::unexpected(node_error(node, fmt::format("its output '{}' is read by another node; only the "
                                                          "normalised output is supported",
                                                          statistic)));
    }
    dropped.insert(statistic);
    model_.notes.push_back(
        fmt::format("node \"{}\": its statistics output '{}' is not imported", node_label(node), statistic));
  }
  // epsilon defaults to 1e-5 when the attribute is absent.
  return bind(node, model_.graph.layer_norm_affine(node.output(0), input, scale, *bias,
                                                   epsilon != nullptr ? epsilon->f() : 1e-5F));
}

std::expected<void, ImportError> NodeMapper::map_node(const ::onnx::NodeProto& node, const NodeView& view) {
  const std::string& op = node.op_type();
  // Nodes outside the default domain always end at the generic refusal below.
  if (is_default_domain(node)) {
    if (op == "MatMul") return map_matmul(node);
    if (op == "Add") return map_binary(node, false);
    if (op == "Mul") return map_binary(node, true);
    if (op == "Transpose") return map_transpose(node);
    if (op == "Reshape") return map_reshape(node);
    if (op == "Softmax") return map_softmax(node);
    if (op == "LayerNormalization") return map_layer_norm(node, view);
    if (op == "Div") return map_division(node);
    // These operators reach this point only when no GELU match absorbed them, hence the more
    // specific message.
    if (op == "Erf" || op == "Tanh" || op == "Pow") {
      return std::unexpected(node_error(node, "unsupported operator outside a GELU subgraph"));
    }
  }
  return std::unexpected(node_error(node, "unsupported operator"));
}

std::expected<void, ImportError> NodeMapper::map(const NodeView& view) {
  // gelu_at points into `gelus`, which lives until map returns.
  const std::vector<GeluSubgraph> gelus = find_gelu_subgraphs(view);
  std::map<std::size_t, const GeluSubgraph*> gelu_at;
  std::set<std::size_t> inside_gelu;
  for (const GeluSubgraph& gelu : gelus) {
    gelu_at[gelu.root] = &gelu;
    inside_gelu.insert(gelu.nodes.begin(), gelu.nodes.end());
  }
  for (std::size_t i = 0; i < view.nodes.size(); ++i) {
    const ::onnx::NodeProto& node = *view.nodes[i];
    if (node.op_type() == "Constant" && node.domain().empty()) continue;  // collected before
    // The root is checked first because it is also listed among its subgraph's nodes, which the
    // inside_gelu check below would skip.
    if (const auto it = gelu_at.find(i); it != gelu_at.end()) {
      // The GELU input must be a tensor or a FLOAT constant; an integer constant is refused.
      const auto input = tensor_of(it->second->input);
      if (!input) return std::unexpected(node_error(node, "the GELU input is not a tensor of FLOAT values"));
      if (it->second->erf_form) {
        model_.notes.push_back(fmt::format("node \"{}\": GELU in erf form is computed in the tanh form, which "
                                           "differs from it by less than 4.8e-4",
                                           node_label(node)));
      }
      OVU_TRY(bind(node, model_.graph.gelu(node.output(0), *input)));
      continue;
    }
    // Inner nodes bind no tensors; the matcher absorbs only values read once, and only within the
    // subgraph.
    if (inside_gelu.contains(i)) continue;
    OVU_TRY(map_node(node, view));
  }
  return {};
}

}  // namespace ovu::onnx_import
