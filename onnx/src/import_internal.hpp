#pragma once
// Shared pieces of the ONNX import: constants known at import time and the node view the GELU
// recognition walks.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace ovu::onnx_import {

// A tensor whose values the import knows: an initializer, a Constant node or an integer input.
struct Constant {
  std::vector<std::int64_t> dims;  // empty for a scalar
  bool is_float = true;
  std::vector<float> floats;          // FLOAT values, row-major
  std::vector<std::int64_t> integers;  // INT64 or INT32 values, row-major
};

// The values of a TensorProto held in the model (FLOAT, INT64 or INT32). Fails with a phrase
// saying what is unsupported ("data type FLOAT16 is not supported", "external data is not
// supported", "holds 3 values for dims [2, 2]").
[[nodiscard]] std::expected<Constant, std::string> decode_tensor(const ::onnx::TensorProto& tensor);

// "FLOAT", "FLOAT16", … or "data type 99".
[[nodiscard]] std::string data_type_name(std::int32_t type);

// The nodes in an order where every value is produced before it is read, with who produces and
// who reads each value.
struct NodeView {
  std::vector<const ::onnx::NodeProto*> nodes;
  std::map<std::string, std::size_t> producer;  // value name → position in `nodes`
  std::map<std::string, std::size_t> uses;      // value name → readers, graph outputs included
  std::function<std::optional<float>(const std::string&)> scalar;  // a one-value FLOAT constant
};

// One GELU written out as a subgraph: `nodes` (positions in the view) compute gelu(`input`) into
// the output of the node at `root`.
struct GeluSubgraph {
  std::size_t root = 0;
  std::string input;
  std::vector<std::size_t> nodes;
  bool erf_form = true;
};

// Every GELU subgraph of the view, in erf form x·0.5·(1 + erf(x/√2)) or tanh form
// 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))), the products and sums in any order and grouping.
[[nodiscard]] std::vector<GeluSubgraph> find_gelu_subgraphs(const NodeView& view);

// The node's name, or its first output when it has none.
[[nodiscard]] std::string node_label(const ::onnx::NodeProto& node);

}  // namespace ovu::onnx_import
