#pragma once
// Reading ONNX models into ovu graphs.
//
// Graph inputs become Input tensors and initializers Weight tensors with their values; the graph
// outputs are marked. Nodes map one to one onto graph operations (MatMul, Add, Mul, Div by a
// constant, Transpose, Reshape, Softmax, LayerNormalization), and GELU written out as a subgraph, in its erf form
// x·0.5·(1 + erf(x/√2)) or its tanh form, becomes one Gelu operation. Anything else is refused
// with an error naming the node, its operator and what is unsupported.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovu/graph.hpp"

namespace ovu {

struct ImportedModel {
  Graph graph;
  // Initializer values by the id of the Weight tensor each became, row-major.
  std::map<TensorId, std::vector<float>> weights;
  // What the import computes differently from the model or leaves out, one sentence each
  // ("node \"gelu\": the erf form of GELU is computed in the tanh form, …").
  std::vector<std::string> notes;
};

struct ImportOptions {
  // Graph inputs fixed to integer values, such as a Reshape's target shape passed as an input:
  // they become constants of the import instead of Input tensors.
  std::map<std::string, std::vector<std::int64_t>> integer_inputs;
};

struct ImportError {
  std::string message;  // the whole display text
  std::string node;     // the node at fault (its name, else its first output), or empty
  std::string op;       // that node's operator, or empty
  bool operator==(const ImportError&) const = default;
};

[[nodiscard]] std::string to_string(const ImportError& error);
std::ostream& operator<<(std::ostream& os, const ImportError& error);

template <class T>
using ImportResult = std::expected<T, ImportError>;

// The model in the file at `path`. Fails with "cannot read {path}: {reason}" and every error of
// the byte form.
[[nodiscard]] ImportResult<ImportedModel> import_onnx(const std::filesystem::path& path,
                                                      const ImportOptions& options = {});
// The model serialised in `bytes`. Fails with "not an ONNX model: …" when the bytes do not parse
// as a model with a graph, "node \"{node}\" ({op}): {what}; supported operators: …" for a node
// ovu cannot map, and a plain message for the model's inputs, outputs, values and cycles.
[[nodiscard]] ImportResult<ImportedModel> import_onnx(std::span<const std::uint8_t> bytes,
                                                      const ImportOptions& options = {});

// "Add, Div (by a constant), LayerNormalization (last axis), MatMul (2-D or batched), Mul, Reshape,
// Softmax, Transpose, and GELU written with Erf or Tanh".
[[nodiscard]] std::string_view supported_onnx_operators();

}  // namespace ovu
