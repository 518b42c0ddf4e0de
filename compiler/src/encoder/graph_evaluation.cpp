// Host evaluation of any graph with the reference's operation definitions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "encoder/row_operations.hpp"
#include "ovu/checked.hpp"
#include "ovu/encoder/reference.hpp"
#include "ovu/overloaded.hpp"
#include "ovu/strided.hpp"

namespace ovu::reference {

namespace {

using Shape = std::vector<std::uint64_t>;

// The number of floats that fit in the reference memory limit; check_limits compares the summed
// element counts of all tensors against it.
constexpr std::uint64_t FLOAT_LIMIT = REFERENCE_MEMORY_LIMIT / sizeof(float);

// What one operation sees: its operands' shapes and values, its output's shape.
struct OpFrame {
  // Each member refers to graph or result storage owned by evaluate, so a frame is only valid
  // while that call is building it.
  const Op& op;
  // shapes[i] and inputs[i] describe the same operand, in the operation's operand order.
  std::vector<const Shape*> shapes;
  std::vector<const std::vector<float>*> inputs;
  const Shape& output_shape;
};

CompileError op_error(const Op& op, const std::string& what) { return CompileError::graph(op.name + ": " + what); }

// Reuses Tensor's own element count so that shapes are counted the same way everywhere.
std::uint64_t count(const Shape& shape) { return Tensor{.shape = shape}.elements(); }

// A wrong operand count is reported before any operand is indexed, which is why each evaluator
// calls this first.
Status expect_operands(const OpFrame& frame, std::size_t wanted) {
  if (frame.inputs.size() != wanted) {
    return std::unexpected(op_error(frame.op, fmt::format("takes {} operands, not {}", wanted, frame.inputs.size())));
  }
  return {};
}

// Comparing the declared output shape with the one derived from the operands keeps every stored
// result the size its shape says, so later operations can index it without further checks.
Status expect_output(const OpFrame& frame, const Shape& expected) {
  if (frame.output_shape != expected) {
    return std::unexpected(op_error(frame.op, fmt::format("output shape {} does not follow from its operands ({})",
                                                          format_shape(frame.output_shape), format_shape(expected))));
  }
  return {};
}

// A product of two matrices, or one per batch index when the operands carry leading batch axes.
Result<std::vector<float>> evaluate_matmul(const OpFrame& frame, unsigned threads) {
  // For example, [2,3,4] × [2,4,5] fits: the batch axes match, and so does 4 against 4.
  OVU_TRY(expect_operands(frame, 2));
  const Shape& left = *frame.shapes[0];
  const Shape& right = *frame.shapes[1];
  const std::size_t rank = left.size();
  // The leading batch axes must match exactly, because there is no broadcasting; only the left
  // operand's last axis is compared with the right operand's second-to-last.
  const bool fits = rank >= 2 && right.size() == rank && std::equal(left.begin(), left.end() - 2, right.begin()) &&
                    left[rank - 1] == right[rank - 2];
  if (!fits) {
    return std::unexpected(
        op_error(frame.op, fmt::format("incompatible matmul {} x {}", format_shape(left), format_shape(right))));
  }
  const std::uint64_t rows = left[rank - 2];
  const std::uint64_t inner = left[rank - 1];
  const std::uint64_t columns = right[rank - 1];
  // The output keeps the left operand's axes except the last, which becomes columns: [2,3,4] ×
  // [2,4,5] gives [2,3,5].
  Shape out(left.begin(), left.end() - 1);
  out.push_back(columns);
  OVU_TRY(expect_output(frame, out));
  // A plain matrix product passes the whole operands directly, without copying slices.
  if (rank == 2) return detail::checked_product(*frame.inputs[0], *frame.inputs[1], rows, inner, columns, threads);
  // The leading axes multiply into one batch count: [2,3,4] gives 2.
  const std::uint64_t batches = count(Shape(left.begin(), left.end() - 2));
  std::vector<float> result;
  result.reserve(batches * rows * columns);
  for (std::uint64_t b = 0; b < batches; ++b) {
    // Batch b of the left operand starts b × rows × inner floats in; with rows 3 and inner 4,
    // batch 1 starts at 12.
    const auto l = frame.inputs[0]->begin() + static_cast<std::ptrdiff_t>(b * rows * inner);
    const auto r = frame.inputs[1]->begin() + static_cast<std::ptrdiff_t>(b * inner * columns);
    // Each batch is copied into its own vectors because checked_product takes whole row-major
    // matrices.
    const std::vector<float> product = detail::checked_product(std::vector<float>(l, l + rows * inner),
                                                               std::vector<float>(r, r + inner * columns), rows,
                                                               inner, columns, threads);
    result.insert(result.end(), product.begin(), product.end());
  }
  return result;
}

Result<std::vector<float>> evaluate_elementwise(const OpFrame& frame, bool multiply) {
  OVU_TRY(expect_operands(frame, 2));
  // No broadcasting: both operands must have identical shapes.
  if (*frame.shapes[0] != *frame.shapes[1]) return std::unexpected(op_error(frame.op, "binary shapes differ"));
  OVU_TRY(expect_output(frame, *frame.shapes[0]));
  const std::vector<float>& left = *frame.inputs[0];
  const std::vector<float>& right = *frame.inputs[1];
  std::vector<float> result(left.size());
  // multiply selects between Mul and Add; both operands have the same length because their shapes
  // matched.
  for (std::size_t i = 0; i < left.size(); ++i) result[i] = multiply ? left[i] * right[i] : left[i] + right[i];
  return result;
}

Result<std::vector<float>> evaluate_reshape(const OpFrame& frame, const OpKind::Reshape& reshape) {
  OVU_TRY(expect_operands(frame, 1));
  // Only the element count must agree. Row-major order is unchanged by a reshape, so the values
  // are returned as they are.
  if (count(reshape.shape) != count(*frame.shapes[0])) {
    return std::unexpected(op_error(frame.op, fmt::format("cannot reshape {} to {}", format_shape(*frame.shapes[0]),
                                                          format_shape(reshape.shape))));
  }
  OVU_TRY(expect_output(frame, reshape.shape));
  return *frame.inputs[0];
}

Result<std::vector<float>> evaluate_transpose(const OpFrame& frame, const OpKind::Transpose& transpose) {
  OVU_TRY(expect_operands(frame, 1));
  const Shape& in = *frame.shapes[0];
  const std::size_t rank = in.size();
  std::vector<bool> seen(rank, false);
  // Rejects axes out of range and repeated axes. Together with the length check that follows, this
  // accepts exactly the permutations of 0..rank-1.
  for (std::uint64_t axis : transpose.permutation) {
    if (axis >= rank || seen[axis]) return std::unexpected(op_error(frame.op, "invalid transpose permutation"));
    seen[axis] = true;
  }
  if (transpose.permutation.size() != rank) {
    return std::unexpected(op_error(frame.op, "invalid transpose permutation"));
  }
  Shape out(rank);
  // Output axis i takes input axis permutation[i]: [2,3,4] with [2,0,1] gives [4,2,3].
  for (std::size_t i = 0; i < rank; ++i) out[i] = in[transpose.permutation[i]];
  OVU_TRY(expect_output(frame, out));
  // Input strides, read in output axis order.
  std::vector<std::uint64_t> in_stride(rank, 1);
  // Row-major strides built from the last axis backwards: [2,3,4] gives [12,4,1].
  for (std::size_t i = rank; i-- > 1;) in_stride[i - 1] = in_stride[i] * in[i];
  std::vector<std::uint64_t> stride(rank);
  // Stride of each output axis within the input. In the example above, permutation [2,0,1] gives
  // [1,12,4].
  for (std::size_t i = 0; i < rank; ++i) stride[i] = in_stride[transpose.permutation[i]];
  return gather_strided(*frame.inputs[0], out, stride);
}

Result<std::vector<float>> evaluate_layer_norm(const OpFrame& frame, const OpKind::LayerNorm& norm) {
  // Accepts one operand (plain normalisation) or three (input, scale, bias). Any other count is
  // reported as needing three.
  if (frame.inputs.size() != 1) OVU_TRY(expect_operands(frame, 3));
  const Shape& in = *frame.shapes[0];
  OVU_TRY(expect_output(frame, in));
  const std::size_t columns = in.back();
  const bool affine = frame.inputs.size() == 3;
  // Scale and bias are one value per element of the last axis, shared by every row.
  if (affine && (*frame.shapes[1] != Shape{columns} || *frame.shapes[2] != Shape{columns})) {
    return std::unexpected(op_error(frame.op, fmt::format("layer norm scale and bias must be [{}]", columns)));
  }
  const std::vector<float>& values = *frame.inputs[0];
  std::vector<float> result(values.size());
  // Each row is one run of the last axis: for [2,4], rows start at offsets 0 and 4.
  for (std::size_t row = 0; row < values.size(); row += columns) {
    float* out = &result[row];
    detail::normalize_row(&values[row], out, columns, norm.epsilon);
    if (!affine) continue;
    const std::vector<float>& scale = *frame.inputs[1];
    const std::vector<float>& bias = *frame.inputs[2];
    for (std::size_t c = 0; c < columns; ++c) out[c] = out[c] * scale[c] + bias[c];
  }
  return result;
}

Result<std::vector<float>> evaluate_softmax(const OpFrame& frame, const OpKind::Softmax& softmax) {
  OVU_TRY(expect_operands(frame, 1));
  const Shape& in = *frame.shapes[0];
  if (softmax.axis >= in.size()) return std::unexpected(op_error(frame.op, "softmax axis out of range"));
  OVU_TRY(expect_output(frame, in));
  std::uint64_t inner = 1;
  // inner is the distance between neighbouring elements along the softmax axis. For [2,3,4] with
  // axis 1, inner is 4 and length is 3.
  for (std::size_t axis = softmax.axis + 1; axis < in.size(); ++axis) inner *= in[axis];
  const std::uint64_t length = in[softmax.axis];
  std::vector<float> result = *frame.inputs[0];
  std::vector<float> line(length);
  // Each outer block covers length × inner values (12 in the example), and holds one line per
  // lane.
  for (std::uint64_t outer = 0; outer < result.size(); outer += length * inner) {
    for (std::uint64_t lane = 0; lane < inner; ++lane) {
      const std::uint64_t first = outer + lane;
      // The strided line is gathered into a contiguous buffer, because softmax_row works on
      // adjacent values. It is then scattered back.
      for (std::uint64_t i = 0; i < length; ++i) line[i] = result[first + i * inner];
      detail::softmax_row(line.data(), length);
      for (std::uint64_t i = 0; i < length; ++i) result[first + i * inner] = line[i];
    }
  }
  return result;
}

Result<std::vector<float>> evaluate_gelu(const OpFrame& frame) {
  OVU_TRY(expect_operands(frame, 1));
  OVU_TRY(expect_output(frame, *frame.shapes[0]));
  std::vector<float> result = *frame.inputs[0];
  for (float& value : result) value = gelu(value);
  return result;
}

Result<std::vector<float>> evaluate_op(const OpFrame& frame, unsigned threads) {
  // std::visit needs a handler for every alternative, so a new operation kind fails to compile
  // until a case is added here.
  return std::visit(
      Overloaded{
          [&](const OpKind::MatMul&) { return evaluate_matmul(frame, threads); },
          [&](const OpKind::Add&) { return evaluate_elementwise(frame, false); },
          [&](const OpKind::Mul&) { return evaluate_elementwise(frame, true); },
          [&](const OpKind::Reshape& k) { return evaluate_reshape(frame, k); },
          [&](const OpKind::Transpose& k) { return evaluate_transpose(frame, k); },
          [&](const OpKind::LayerNorm& k) { return evaluate_layer_norm(frame, k); },
          [&](const OpKind::Softmax& k) { return evaluate_softmax(frame, k); },
          [&](const OpKind::Gelu&) { return evaluate_gelu(frame); },
      },
      frame.op.kind.value());
}

// Every tensor's values together, and the multiply-adds of every product, within the host limits.
Status check_limits(const Graph& graph) {
  // Runs before any value is allocated. checked_add turns an overflowing total into a refusal
  // instead of a wrapped, small sum.
  std::uint64_t floats = 0;
  for (const Tensor& tensor : graph.tensors) {
    const auto sum = checked_add(floats, tensor.elements());
    if (!sum || *sum > FLOAT_LIMIT) return graph_error("graph evaluation exceeds the 4 GiB host memory limit");
    floats = *sum;
  }
  std::uint64_t work = 0;
  for (const Op& op : graph.ops) {
    // Only well-formed two-operand products are counted; anything else is rejected later, when the
    // operation itself is evaluated.
    if (op.kind.tag() != OpKindTag::MatMul || op.inputs.size() != 2) continue;
    const Shape& left = graph.tensors[op.inputs[0].value].shape;
    const Shape& right = graph.tensors[op.inputs[1].value].shape;
    if (left.size() < 2 || right.size() < 2) continue;  // refused when the operation runs
    // The batch extents times rows, by inner, by columns.
    const std::uint64_t rows = count(Shape(left.begin(), left.end() - 1));
    const auto sum = checked_add(work, detail::saturating_work(rows, left.back(), right.back()));
    if (!sum || *sum > REFERENCE_WORK_LIMIT) {
      return graph_error("graph evaluation exceeds the host work limit of 2^42 multiply-adds");
    }
    work = *sum;
  }
  return {};
}

// The given values of the tensors without a producer, each checked against its shape.
Result<TensorValues> given_values(const Graph& graph, const std::map<TensorId, std::vector<float>>& values) {
  // Indexed by tensor id; computed tensors stay empty until their operation runs.
  TensorValues result(graph.tensors.size());
  for (const auto& [id, given] : values) {
    const Tensor* tensor = graph.find(id);
    if (tensor == nullptr) return graph_error(fmt::format("a value is given for tensor {}, which the graph lacks", id.value));
    // Values are taken only for tensors without a producer, so a given value can never be
    // overwritten by an operation.
    if (tensor->producer) {
      return graph_error(fmt::format("{} is computed by operation {}; only inputs and weights take values",
                                     tensor->name, graph.ops[tensor->producer->value].name));
    }
    // This size check is what lets the evaluators treat every operand as exactly filling its
    // shape.
    if (given.size() != tensor->elements()) {
      return graph_error(fmt::format("{}: {} values for shape {}", tensor->name, given.size(), format_shape(tensor->shape)));
    }
    result[id.value] = given;
  }
  // Every tensor without a producer needs a value. Otherwise an operation would read an empty
  // vector.
  for (const Tensor& tensor : graph.tensors) {
    if (!tensor.producer && !values.contains(tensor.id)) return graph_error("no value for " + tensor.name);
  }
  return result;
}

}  // namespace

Result<TensorValues> evaluate(const Graph& graph, const std::map<TensorId, std::vector<float>>& values,
                              unsigned threads) {
  // Validation runs before check_limits, which looks up tensors by the operations' input ids.
  OVU_TRY(graph.validate());
  OVU_TRY(check_limits(graph));
  OVU_ASSIGN_OR_RETURN(TensorValues result, given_values(graph, values));
  for (const Op& op : graph.ops) {
    // The pointers taken into result stay valid, because result is sized once and never resized
    // during the loop.
    OpFrame frame{op, {}, {}, graph.tensors[op.output.value].shape};
    for (TensorId input : op.inputs) {
      frame.shapes.push_back(&graph.tensors[input.value].shape);
      frame.inputs.push_back(&result[input.value]);
    }
    // An operand computed later in the list has no values yet: the operation list is out of order.
    for (TensorId input : op.inputs) {
      const Tensor& tensor = graph.tensors[input.value];
      // A producer id at or after this operation's id is rejected. For example, operation 3
      // reading the output of operation 5 is refused, as is an operation reading its own output.
      if (tensor.producer && tensor.producer->value >= op.id.value) {
        return graph_error(fmt::format("{}: operand {} is computed after it", op.name, tensor.name));
      }
    }
    // The output is stored at its tensor's index, where any later operation that reads it will
    // find it.
    OVU_ASSIGN_OR_RETURN(result[op.output.value], evaluate_op(frame, threads));
  }
  return result;
}

}  // namespace ovu::reference
