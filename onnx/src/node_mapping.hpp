#pragma once
// Mapping ONNX nodes onto graph operations, one node at a time in dependency order.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "import_internal.hpp"
#include "ovu/onnx/import.hpp"

namespace ovu::onnx_import {

[[nodiscard]] ImportError model_error(std::string message);
// "node \"{node}\" ({op}): {what}; supported operators: …"
[[nodiscard]] ImportError node_error(const ::onnx::NodeProto& node, const std::string& what);

class NodeMapper {
 public:
  NodeMapper(ImportedModel& model, std::int64_t opset) : model_(model), opset_(opset) {}

  // Values that are graph tensors, by name.
  std::map<std::string, TensorId> tensors;
  // Values known at import time, by name.
  std::map<std::string, Constant> constants;
  // Graph outputs the import leaves out (a layer norm's statistics).
  std::set<std::string> dropped;

  // The value of a one-element FLOAT constant.
  [[nodiscard]] std::optional<float> float_scalar(const std::string& name) const;
  // The tensor holding value `name`; a FLOAT constant becomes a Weight tensor the first time.
  [[nodiscard]] std::optional<TensorId> tensor_of(const std::string& name);

  // Maps every node of `view`, GELU subgraphs as one Gelu operation each.
  [[nodiscard]] std::expected<void, ImportError> map(const NodeView& view);

 private:
  using Expected = std::expected<void, ImportError>;

  Expected map_node(const ::onnx::NodeProto& node, const NodeView& view);
  Expected map_binary(const ::onnx::NodeProto& node, bool multiply);
  Expected map_matmul(const ::onnx::NodeProto& node);
  Expected map_division(const ::onnx::NodeProto& node);
  Expected map_transpose(const ::onnx::NodeProto& node);
  Expected map_reshape(const ::onnx::NodeProto& node);
  Expected map_softmax(const ::onnx::NodeProto& node);
  Expected map_layer_norm(const ::onnx::NodeProto& node, const NodeView& view);

  std::expected<TensorId, ImportError> operand(const ::onnx::NodeProto& node, int index);
  // A FLOAT constant repeated to `shape` by broadcasting, as a new Weight tensor.
  std::expected<TensorId, ImportError> broadcast_constant(const ::onnx::NodeProto& node, const std::string& name,
                                                          const std::vector<std::uint64_t>& shape);
  // Records the result of a graph builder as the node's output.
  Expected bind(const ::onnx::NodeProto& node, const Result<TensorId>& result);
  TensorId add_weight(std::string name, std::vector<std::uint64_t> shape, std::vector<float> values);

  ImportedModel& model_;
  std::int64_t opset_;
};

}  // namespace ovu::onnx_import
