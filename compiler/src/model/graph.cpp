/*
 * Builds and checks a dataflow graph of F32 tensors and the ops that produce them. Each op builder
 * looks up its inputs by id, checks the shape rules for its kind, derives the output shape, and
 * then calls op. op appends one Op and one Intermediate tensor whose producer is that op, so
 * tensor and op ids stay equal to their vector positions. On bad input a builder returns a graph
 * error before touching the vectors, leaving the graph unchanged. validate rechecks these
 * invariants on the finished graph, and the stream operators write debug records of every type.
 */
#include "ovu/graph.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/overloaded.hpp"

namespace ovu {

namespace {

// Rejects NaN, infinities and negative values; a zero epsilon is accepted.
bool usable_epsilon(float epsilon) { return std::isfinite(epsilon) && epsilon >= 0.0F; }

}  // namespace

std::uint64_t Tensor::elements() const {
  // Starts at 1, so an empty shape counts as one element; for example, [2, 3, 4] gives 24.
  std::uint64_t product = 1;
  for (std::uint64_t extent : shape) {
    auto next = checked_mul(product, extent);
    // On overflow the count saturates at the largest uint64 instead of wrapping, so reshape sees
    // any two overflowing shapes as equal in size.
    if (!next) return std::numeric_limits<std::uint64_t>::max();
    product = *next;
  }
  return product;
}

// For example, {2, 3} becomes "[2, 3]".
std::string format_shape(const std::vector<std::uint64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Ids are positions in tensors; an id past the end yields nullptr, which every builder reports as
// an unknown input.
const Tensor* Graph::find(TensorId id) const { return id.value < tensors.size() ? &tensors[id.value] : nullptr; }

TensorId Graph::tensor(std::string name, std::vector<std::uint64_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  // The id is the size taken before push_back, so it equals the new tensor's index; the dtype is
  // always F32.
  const TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::move(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

Result<TensorId> Graph::op(std::string name, OpKind kind, std::vector<TensorId> inputs,
                           std::vector<std::uint64_t> shape) {
  // Inputs are checked before anything is appended, so a failed op adds neither a tensor nor an
  // op.
  for (TensorId input : inputs) {
    if (find(input) == nullptr) return graph_error(name + ": unknown input");
  }
  // The op id is reserved before the output tensor is made so the tensor can record it as its
  // producer; the output takes the op's name.
  const OpId id{ops.size()};
  const TensorId output = tensor(name, std::move(shape), TensorKind::Intermediate, id);
  // name was copied into the output tensor on the line above before being moved here; swapping the
  // two lines would give the tensor a moved-from name.
  ops.push_back(Op{id, std::move(name), std::move(kind), std::move(inputs), output});
  return output;
}

TensorId Graph::input(std::string name, std::vector<std::uint64_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string name, std::vector<std::uint64_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Weight, std::nullopt);
}

Result<TensorId> Graph::matmul(std::string name, TensorId left, TensorId right) {
  const Tensor* l = find(left);
  const Tensor* r = find(right);
  if (l == nullptr || r == nullptr) return graph_error(name + ": unknown input");
  // Only rank 2 operands whose inner extents agree; [m, k] x [k, n] yields [m, n], so [4, 8] x [8,
  // 16] gives [4, 16].
  if (l->shape.size() != 2 || r->shape.size() != 2 || l->shape[1] != r->shape[0]) {
    return graph_error(
        fmt::format("{}: incompatible matmul {} x {}", name, format_shape(l->shape), format_shape(r->shape)));
  }
  std::vector<std::uint64_t> shape{l->shape[0], r->shape[1]};
  return op(std::move(name), OpKind::MatMul{}, {left, right}, std::move(shape));
}

Result<TensorId> Graph::binary(std::string name, OpKind kind, TensorId left, TensorId right) {
  const Tensor* l = find(left);
  const Tensor* r = find(right);
  if (l == nullptr || r == nullptr) return graph_error(name + ": unknown input");
  std::vector<std::uint64_t> shape = l->shape;
  // No broadcasting: both shapes must match exactly, and the output takes that shape.
  if (shape != r->shape) return graph_error(name + ": binary shapes differ");
  return op(std::move(name), std::move(kind), {left, right}, std::move(shape));
}

Result<TensorId> Graph::add(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), OpKind::Add{}, left, right);
}

Result<TensorId> Graph::transpose(std::string name, TensorId input, std::vector<std::uint64_t> permutation) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(name + ": unknown input");
  const std::uint64_t rank = t->shape.size();
  // The permutation must name each axis below the rank exactly once: the set catches duplicates
  // and all_of catches out-of-range axes, so rank 3 rejects both {0, 0, 2} and {0, 1, 3}.
  const std::set<std::uint64_t> distinct(permutation.begin(), permutation.end());
  const bool in_range = std::ranges::all_of(permutation, [&](std::uint64_t axis) { return axis < rank; });
  if (permutation.size() != rank || distinct.size() != rank || !in_range) {
    return graph_error(name + ": invalid transpose permutation");
  }
  std::vector<std::uint64_t> shape;
  shape.reserve(rank);
  // Output axis j takes the input's extent at permutation[j]: [2, 3, 4] with {2, 0, 1} gives [4,
  // 2, 3].
  for (std::uint64_t axis : permutation) shape.push_back(t->shape[axis]);
  return op(std::move(name), OpKind::Transpose{permutation}, {input}, std::move(shape));
}

Result<TensorId> Graph::layer_norm(std::string name, TensorId input, float epsilon) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(name + ": unknown input");
  // A NaN epsilon would make the graph unequal to its own copy; infinite or negative values
  // are no epsilon a normalisation can use.
  if (!usable_epsilon(epsilon)) return graph_error(name + ": layer norm epsilon must be finite and not negative");
  std::vector<std::uint64_t> shape = t->shape;
  return op(std::move(name), OpKind::LayerNorm{epsilon}, {input}, std::move(shape));
}

Result<TensorId> Graph::softmax(std::string name, TensorId input, std::uint64_t axis) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(name + ": unknown input");
  // Axes count from 0, so a rank 2 tensor accepts axis 0 or 1.
  if (axis >= t->shape.size()) return graph_error(name + ": softmax axis out of range");
  std::vector<std::uint64_t> shape = t->shape;
  return op(std::move(name), OpKind::Softmax{axis}, {input}, std::move(shape));
}

Result<TensorId> Graph::gelu(std::string name, TensorId input) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(name + ": unknown input");
  std::vector<std::uint64_t> shape = t->shape;
  return op(std::move(name), OpKind::Gelu{}, {input}, std::move(shape));
}

Result<TensorId> Graph::batched_matmul(std::string name, TensorId left, TensorId right) {
  const Tensor* l = find(left);
  const Tensor* r = find(right);
  if (l == nullptr || r == nullptr) return graph_error(name + ": unknown input");
  const std::size_t rank = l->shape.size();
  // Both operands need the same rank of at least 3, equal leading batch extents and matching inner
  // extents; the rank tests come first, so the end() - 2 iterators are formed only on shapes with
  // three or more axes.
  const bool fits = rank >= 3 && r->shape.size() == rank &&
                    std::equal(l->shape.begin(), l->shape.end() - 2, r->shape.begin()) &&
                    l->shape[rank - 1] == r->shape[rank - 2];
  if (!fits) {
    return graph_error(
        fmt::format("{}: incompatible batched matmul {} x {}", name, format_shape(l->shape), format_shape(r->shape)));
  }
  // Keeps every axis of the left operand except its last, then appends the right's last: [2, 4, 8]
  // x [2, 8, 16] gives [2, 4, 16].
  std::vector<std::uint64_t> shape(l->shape.begin(), l->shape.end() - 1);
  shape.push_back(r->shape[rank - 1]);
  // Uses the same MatMul kind as matmul; only the operands' rank tells the batched case apart.
  return op(std::move(name), OpKind::MatMul{}, {left, right}, std::move(shape));
}

Result<TensorId> Graph::mul(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), OpKind::Mul{}, left, right);
}

Result<TensorId> Graph::reshape(std::string name, TensorId input, std::vector<std::uint64_t> shape) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(name + ": unknown input");
  // A temporary Tensor reuses elements, so the new count saturates on overflow in the same way as
  // the input's count.
  const Tensor reshaped{.shape = shape};
  const bool has_zero_extent = std::ranges::find(shape, 0U) != shape.end();
  // Empty and zero-extent shapes are refused outright, and the counts must then match: [2, 6] to
  // [3, 4] passes, while [2, 6] to [5, 2] fails.
  if (shape.empty() || has_zero_extent || reshaped.elements() != t->elements()) {
    return graph_error(fmt::format("{}: cannot reshape {} to {}", name, format_shape(t->shape), format_shape(shape)));
  }
  // shape is copied twice, once into the Reshape kind and once as the output shape, so it is not
  // moved here.
  return op(std::move(name), OpKind::Reshape{shape}, {input}, shape);
}

Result<TensorId> Graph::layer_norm_affine(std::string name, TensorId input, TensorId scale, TensorId bias,
                                          float epsilon) {
  const Tensor* t = find(input);
  const Tensor* s = find(scale);
  const Tensor* b = find(bias);
  if (t == nullptr || s == nullptr || b == nullptr) return graph_error(name + ": unknown input");
  if (!usable_epsilon(epsilon)) return graph_error(name + ": layer norm epsilon must be finite and not negative");
  // Scale and bias must be one-dimensional with the input's last extent, or [1] for an input with
  // no axes; an input of [4, 768] needs [768] for both.
  const std::vector<std::uint64_t> affine{t->shape.empty() ? 1 : t->shape.back()};
  if (s->shape != affine || b->shape != affine) {
    return graph_error(fmt::format("{}: layer norm scale and bias must be {}", name, format_shape(affine)));
  }
  std::vector<std::uint64_t> shape = t->shape;
  // Shares the LayerNorm kind with layer_norm and differs only in carrying scale and bias as the
  // second and third inputs.
  return op(std::move(name), OpKind::LayerNorm{epsilon}, {input, scale, bias}, std::move(shape));
}

void Graph::mark_output(TensorId tensor) {
  // An id past the end still goes into outputs without any kind being changed, and validate
  // reports it later; marking the same tensor twice lists it twice.
  if (tensor.value < tensors.size()) tensors[tensor.value].kind = TensorKind::Output;
  outputs.push_back(tensor);
}

Status Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    const bool has_zero_extent = std::ranges::find(t.shape, 0U) != t.shape.end();
    // Each tensor needs an id equal to its position and a non-empty shape with no zero extent;
    // input and weight do not check shapes, so tensors made by them are first checked here.
    if (t.id.value != i || t.shape.empty() || has_zero_extent) return graph_error("invalid tensor " + t.name);
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    const bool inputs_known = std::ranges::all_of(o.inputs, [&](TensorId id) { return find(id) != nullptr; });
    const Tensor* output = find(o.output);
    // Each op must sit at its own index, read only existing tensors, and own its output through
    // the producer link that op sets.
    if (o.id.value != i || !inputs_known || output == nullptr || output->producer != o.id) {
      return graph_error("invalid op " + o.name);
    }
    // Epsilon is rechecked so that a LayerNorm op not built through layer_norm or
    // layer_norm_affine still fails on a NaN, infinite or negative value.
    if (const auto* norm = o.kind.get<OpKind::LayerNorm>(); norm != nullptr && !usable_epsilon(norm->epsilon)) {
      return graph_error(o.name + ": layer norm epsilon must be finite and not negative");
    }
  }
  // A graph needs at least one output, and every listed output must name an existing tensor.
  if (outputs.empty()) return graph_error("graph has no outputs");
  for (TensorId id : outputs) {
    if (find(id) == nullptr) return graph_error(fmt::format("output {} names no tensor", id.value));
  }
  return {};
}

// Every DType value is written as F32; the value itself is not read.
std::ostream& operator<<(std::ostream& os, DType) { return os << "F32"; }

std::ostream& operator<<(std::ostream& os, TensorKind kind) {
  switch (kind) {
    case TensorKind::Input: return os << "Input";
    case TensorKind::Weight: return os << "Weight";
    case TensorKind::Intermediate: return os << "Intermediate";
    case TensorKind::Output: return os << "Output";
  }
  // Reached only for a value outside the four enumerators.
  return os << "TensorKind(?)";
}

std::ostream& operator<<(std::ostream& os, const OpKind& kind) {
  // Kinds without parameters print as a bare name; kinds with parameters print as a record holding
  // those parameters.
  return std::visit(
      Overloaded{
          [&](const OpKind::MatMul&) -> std::ostream& { return os << "MatMul"; },
          [&](const OpKind::Add&) -> std::ostream& { return os << "Add"; },
          [&](const OpKind::Mul&) -> std::ostream& { return os << "Mul"; },
          [&](const OpKind::Reshape& k) -> std::ostream& {
            return debug::Record(os, "Reshape").field("shape", k.shape).finish();
          },
          [&](const OpKind::Transpose& k) -> std::ostream& {
            return debug::Record(os, "Transpose").field("permutation", k.permutation).finish();
          },
          [&](const OpKind::LayerNorm& k) -> std::ostream& {
            return debug::Record(os, "LayerNorm").field("epsilon", k.epsilon).finish();
          },
          [&](const OpKind::Softmax& k) -> std::ostream& {
            return debug::Record(os, "Softmax").field("axis", k.axis).finish();
          },
          [&](const OpKind::Gelu&) -> std::ostream& { return os << "Gelu"; },
      },
      kind.value());
}

std::ostream& operator<<(std::ostream& os, const Tensor& tensor) {
  return debug::Record(os, "Tensor")
      .field("id", tensor.id)
      .field("name", tensor.name)
      .field("dtype", tensor.dtype)
      .field("shape", tensor.shape)
      .field("kind", tensor.kind)
      .field("producer", tensor.producer)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const Op& op) {
  return debug::Record(os, "Op")
      .field("id", op.id)
      .field("name", op.name)
      .field("kind", op.kind)
      .field("inputs", op.inputs)
      .field("output", op.output)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const Graph& graph) {
  return debug::Record(os, "Graph")
      .field("tensors", graph.tensors)
      .field("ops", graph.ops)
      .field("outputs", graph.outputs)
      .finish();
}

}  // namespace ovu
