// Reading an ONNX model into a graph: constants, inputs, nodes in dependency order, outputs.
#include "ovu/onnx/import.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "import_internal.hpp"
#include "node_mapping.hpp"

namespace ovu {

using onnx_import::Constant;
using onnx_import::NodeView;

// Only the message is rendered; the node label and operator kept beside it are left out.
std::string to_string(const ImportError& error) { return error.message; }

std::ostream& operator<<(std::ostream& os, const ImportError& error) {
  return os << "ImportError(\"" << error.message << "\")";
}

// node_error appends this text to every node error, so it lists the operators map_node in
// node_mapping.cpp accepts.
std::string_view supported_onnx_operators() {
  return "Add, Div (by a constant), LayerNormalization (last axis), MatMul (2-D or batched), Mul, Reshape, Softmax, "
         "Transpose, and GELU written with Erf or Tanh";
}

namespace onnx_import {

// Errors not tied to one node leave the node label and operator empty.
ImportError model_error(std::string message) { return ImportError{std::move(message), {}, {}}; }

// The operator is prefixed with its domain only outside the default one: op "Foo" in domain
// "my.ops" is reported as "my.ops.Foo".
ImportError node_error(const ::onnx::NodeProto& node, const std::string& what) {
  const std::string op = node.domain().empty() || node.domain() == "ai.onnx"
                             ? node.op_type()
                             : fmt::format("{}.{}", node.domain(), node.op_type());
  return ImportError{
      fmt::format("node \"{}\" ({}): {}; supported operators: {}", node_label(node), op, what, supported_onnx_operators()),
      node_label(node), op};
}

namespace {

using Expected = std::expected<void, ImportError>;

// The version of the default operator set the model imports.
std::expected<std::int64_t, ImportError> default_opset(const ::onnx::ModelProto& model) {
  // The first entry with an empty or "ai.onnx" domain wins; its version later chooses defaults
  // such as Softmax's axis in NodeMapper.
  for (const auto& opset : model.opset_import()) {
    if (opset.domain().empty() || opset.domain() == "ai.onnx") return opset.version();
  }
  return std::unexpected(model_error("the model imports no version of the default operator set"));
}

// The steps of run depend on each other: constants are collected first, so add_inputs can skip
// initializers listed as inputs and order_nodes can treat reads of constants as already provided;
// mapping then needs the ordered view.
class Importer {
 public:
  // mapper_ is given model_, which is declared before it among the members and so is constructed
  // first; swapping the two declarations would hand it an unconstructed model.
  Importer(const ::onnx::GraphProto& graph, std::int64_t opset, const ImportOptions& options)
      : source_(graph), options_(options), mapper_(model_, opset) {}

  // Each step returns at its first error, so no partial model ever leaves run.
  ImportResult<ImportedModel> run() {
    if (auto done = collect_constants(); !done) return std::unexpected(done.error());
    if (auto done = add_inputs(); !done) return std::unexpected(done.error());
    if (auto done = order_nodes(); !done) return std::unexpected(done.error());
    if (auto done = mapper_.map(view_); !done) return std::unexpected(done.error());
    if (auto done = mark_outputs(); !done) return std::unexpected(done.error());
    // The graph's own validation error is turned into a model-level ImportError with no node
    // label.
    if (auto valid = model_.graph.validate(); !valid) return std::unexpected(model_error(to_string(valid.error())));
    // model_ is moved out, so this is the last use of the importer.
    return std::move(model_);
  }

 private:
  // emplace fails on a name already present, so the same name given by an initializer, a Constant
  // node or an integer input is refused, whichever comes second.
  Expected add_constant(const std::string& name, Constant constant) {
    if (name.empty()) return std::unexpected(model_error("an initializer has no name"));
    if (!mapper_.constants.emplace(name, std::move(constant)).second) {
      return std::unexpected(model_error(fmt::format("the value '{}' is given twice", name)));
    }
    return {};
  }

  // Initializers, Constant nodes and the integer inputs the caller fixed.
  Expected collect_constants() {
    for (const auto& initializer : source_.initializer()) {
      auto constant = onnx_import::decode_tensor(initializer);
      if (!constant) {
        return std::unexpected(model_error(fmt::format("initializer '{}': {}", initializer.name(), constant.error())));
      }
      if (auto added = add_constant(initializer.name(), std::move(*constant)); !added) return added;
      // The note is added only after the tensor decoded, one note per FLOAT16 initializer.
      if (initializer.data_type() == ::onnx::TensorProto_DataType_FLOAT16) note_half(initializer.name());
    }
    // Constant nodes are read here, before ordering, so their outputs count as known values and
    // map skips the nodes themselves.
    for (const auto& node : source_.node()) {
      if (node.op_type() != "Constant" || !node.domain().empty()) continue;
      auto constant = constant_of(node);
      if (!constant) return std::unexpected(constant.error());
      if (auto added = add_constant(node.output(0), std::move(*constant)); !added) return added;
    }
    // Each fixed integer input becomes a 1-D INT64 constant: {"shape", {1, 128}} gives dims [2]
    // with is_float false, and add_inputs then skips that graph input.
    for (const auto& [name, values] : options_.integer_inputs) {
      const Constant constant{{static_cast<std::int64_t>(values.size())}, false, {}, values};
      if (auto added = add_constant(name, constant); !added) return added;
    }
    return {};
  }

  static std::expected<Constant, ImportError> constant_of(const ::onnx::NodeProto& node) {
    // Exactly one attribute is accepted, so a node carrying any second attribute is refused rather
    // than partly read.
    if (node.output_size() != 1 || node.input_size() != 0 || node.attribute_size() != 1) {
      return std::unexpected(node_error(node, "a Constant takes no inputs, one output and one attribute"));
    }
    const auto& attribute = node.attribute(0);
    Constant constant;
    // A "value" tensor keeps the dims and type decode_tensor gives it.
    if (attribute.name() == "value" && attribute.has_t()) {
      auto decoded = onnx_import::decode_tensor(attribute.t());
      if (!decoded) return std::unexpected(node_error(node, decoded.error()));
      return *decoded;
    }
    if (attribute.name() == "value_float") {
      // constant starts as an empty-dims FLOAT Constant, so value_float yields a scalar with one
      // value.
      constant.floats = {attribute.f()};
    } else if (attribute.name() == "value_floats") {
      constant.floats.assign(attribute.floats().begin(), attribute.floats().end());
      constant.dims = {static_cast<std::int64_t>(constant.floats.size())};
    } else if (attribute.name() == "value_int") {
      // Integer forms set is_float to false: value_int is a scalar, value_ints a 1-D list of
      // ints_size values.
      constant = Constant{{}, false, {}, {attribute.i()}};
    } else if (attribute.name() == "value_ints") {
      constant = Constant{{attribute.ints_size()}, false, {}, {attribute.ints().begin(), attribute.ints().end()}};
    } else {
      return std::unexpected(node_error(node, fmt::format("attribute '{}' is not supported", attribute.name())));
    }
    return constant;
  }

  // Every graph input that is no constant becomes an Input tensor of its static shape.
  Expected add_inputs() {
    for (const auto& input : source_.input()) {
      // The existing comment covers the skip; an input fixed through integer_inputs is skipped the
      // same way.
      if (mapper_.constants.contains(input.name())) continue;  // older models list initializers as inputs too
      OVU_ASSIGN_OR_RETURN(std::vector<std::uint64_t> shape, static_shape(input, "input"));
      // A name already in tensors can only come from an earlier entry of this loop, so a repeated
      // input is refused.
      if (mapper_.tensors.contains(input.name())) {
        return std::unexpected(model_error(fmt::format("the input '{}' is listed twice", input.name())));
      }
      // The graph input tensor is registered under the ONNX value name, where later operand
      // lookups find it.
      mapper_.tensors[input.name()] = model_.graph.input(input.name(), std::move(shape));
      if (input.type().tensor_type().elem_type() == ::onnx::TensorProto_DataType_FLOAT16) note_half(input.name());
    }
    return {};
  }

  static std::expected<std::vector<std::uint64_t>, ImportError> static_shape(const ::onnx::ValueInfoProto& value,
                                                                             const char* role) {
    // Every dimension must be a fixed positive size: [1, "seq", 768] is refused naming 'seq', and
    // a 0 dimension is refused too.
    if (!value.type().has_tensor_type()) {
      return std::unexpected(model_error(fmt::format("{} '{}' is not a tensor", role, value.name())));
    }
    const auto& type = value.type().tensor_type();
    if (type.elem_type() != ::onnx::TensorProto_DataType_FLOAT &&
        type.elem_type() != ::onnx::TensorProto_DataType_FLOAT16) {
      return std::unexpected(model_error(fmt::format("{} '{}' has data type {}; ovu imports FLOAT and FLOAT16 tensors",
                                                     role, value.name(), onnx_import::data_type_name(type.elem_type()))));
    }
    if (!type.has_shape() || type.shape().dim_size() == 0) {
      return std::unexpected(model_error(fmt::format("{} '{}' has no shape of rank 1 or more", role, value.name())));
    }
    std::vector<std::uint64_t> shape;
    for (const auto& dim : type.shape().dim()) {
      if (!dim.has_dim_value()) {
        const std::string what = dim.has_dim_param() ? "'" + dim.dim_param() + "'" : std::string("without a size");
        return std::unexpected(model_error(
            fmt::format("{} '{}' has the dynamic dimension {}; ovu plans static shapes", role, value.name(), what)));
      }
      if (dim.dim_value() <= 0) {
        return std::unexpected(
            model_error(fmt::format("{} '{}' has a dimension of {}; ovu plans tensors with no empty dimension", role,
                                    value.name(), dim.dim_value())));
      }
      shape.push_back(static_cast<std::uint64_t>(dim.dim_value()));
    }
    return shape;
  }

  // The graph computes in FP32: a FLOAT16 value widens exactly, and the result is not rounded back.
  void note_half(const std::string& name) {
    model_.notes.push_back(fmt::format("'{}' holds FLOAT16 values: they widen exactly to FLOAT, and the graph "
                                       "computes in FP32",
                                       name));
  }

  // A value is known once it is a graph tensor (an input) or a constant of any type.
  bool known_value(const std::string& name) const {
    return mapper_.tensors.contains(name) || mapper_.constants.contains(name);
  }

  // The nodes in dependency order (Kahn's algorithm, ties in file order), refusing values produced
  // twice, values nothing provides and cycles.
  Expected order_nodes() {
    // A Constant node's output is already a constant by now, so known_value is true for it; the
    // exception lets it through, while emplace still catches a second node producing the same
    // name.
    const int count = source_.node_size();
    std::map<std::string, int> producer;
    for (int i = 0; i < count; ++i) {
      const auto& node = source_.node(i);
      for (const std::string& output : node.output()) {
        if (output.empty()) continue;
        const bool constant_node = node.op_type() == "Constant" && node.domain().empty();
        if ((known_value(output) && !constant_node) || !producer.emplace(output, i).second) {
          return std::unexpected(node_error(node, fmt::format("the value '{}' is produced twice", output)));
        }
      }
    }
    // waiting counts each read of a node-produced value, and a node reading one value twice is
    // also listed twice in readers, so the decrements below balance the increments.
    std::vector<int> waiting(count, 0);
    std::vector<std::vector<int>> readers(count);
    for (int i = 0; i < count; ++i) {
      for (const std::string& input : source_.node(i).input()) {
        // Empty names are omitted optional inputs; reads of inputs, initializers and constants
        // never wait, including reads of Constant node outputs.
        if (input.empty() || known_value(input)) continue;
        const auto it = producer.find(input);
        if (it == producer.end()) {
          return std::unexpected(node_error(
              source_.node(i), fmt::format("it reads '{}', which no node, input or initializer provides", input)));
        }
        ++waiting[i];
        readers[it->second].push_back(i);
      }
    }
    // std::set keeps indices sorted, so the lowest file index among ready nodes is always taken
    // next.
    std::set<int> ready;
    for (int i = 0; i < count; ++i) {
      if (waiting[i] == 0) ready.insert(i);
    }
    while (!ready.empty()) {
      const int next = *ready.begin();
      ready.erase(ready.begin());
      view_.nodes.push_back(&source_.node(next));
      for (int reader : readers[next]) {
        if (--waiting[reader] == 0) ready.insert(reader);
      }
    }
    // Nodes left waiting never reached zero; the error names the first of them in file order.
    if (view_.nodes.size() != static_cast<std::size_t>(count)) {
      const auto stuck = std::ranges::find_if(waiting, [](int w) { return w > 0; }) - waiting.begin();
      const auto& node = source_.node(static_cast<int>(stuck));
      return std::unexpected(
          model_error(fmt::format("the graph has a cycle through node \"{}\" ({})", onnx_import::node_label(node),
                                  node.op_type())));
    }
    // producer is rebuilt with positions in view order, which are the indices GeluSubgraph and
    // NodeMapper::map use.
    for (std::size_t i = 0; i < view_.nodes.size(); ++i) {
      for (const std::string& output : view_.nodes[i]->output()) view_.producer[output] = i;
      // uses counts every read, repeats included, and then each graph output once more, so a graph
      // output read by one node has 2 uses and the GELU matcher, which wants exactly one, never
      // absorbs it.
      for (const std::string& input : view_.nodes[i]->input()) ++view_.uses[input];
    }
    for (const auto& output : source_.output()) ++view_.uses[output.name()];
    // The lambda captures this, so view_.scalar works only while the importer lives; it answers
    // for Constant node outputs as well as initializers.
    view_.scalar = [this](const std::string& name) { return mapper_.float_scalar(name); };
    return {};
  }

  Expected mark_outputs() {
    for (const auto& output : source_.output()) {
      // LayerNormalization statistics that map_layer_norm left out are skipped, not reported as
      // missing.
      if (mapper_.dropped.contains(output.name())) continue;
      // tensor_of also turns an output that is a FLOAT constant into a weight; an integer constant
      // output yields nothing and is refused.
      const auto id = mapper_.tensor_of(output.name());
      if (!id) {
        return std::unexpected(model_error(fmt::format("output '{}' is computed by no node", output.name())));
      }
      // Only a declared shape is checked; an output with no shape information is accepted as the
      // operators give it.
      if (output.type().has_tensor_type() && output.type().tensor_type().has_shape()) {
        OVU_TRY(check_declared_shape(output, model_.graph.tensors[id->value].shape));
      }
      model_.graph.mark_output(*id);
    }
    return {};
  }

  // A declared static output shape must be the shape the operators give.
  static Expected check_declared_shape(const ::onnx::ValueInfoProto& output, const std::vector<std::uint64_t>& shape) {
    const auto& dims = output.type().tensor_type().shape().dim();
    bool differs = dims.size() != static_cast<int>(shape.size());
    for (int i = 0; !differs && i < dims.size(); ++i) {
      differs = dims[i].has_dim_value() && dims[i].dim_value() != static_cast<std::int64_t>(shape[i]);
    }
    if (!differs) return {};
    std::vector<std::string> declared;
    for (const auto& dim : dims) declared.push_back(dim.has_dim_value() ? std::to_string(dim.dim_value()) : "?");
    return std::unexpected(model_error(fmt::format("output '{}' is declared [{}], but its operators give {}",
                                                   output.name(), fmt::join(declared, ", "), format_shape(shape))));
  }

  const ::onnx::GraphProto& source_;
  const ImportOptions& options_;
  ImportedModel model_;
  NodeView view_;
  NodeMapper mapper_;
};

}  // namespace
}  // namespace onnx_import

ImportResult<ImportedModel> import_onnx(std::span<const std::uint8_t> bytes, const ImportOptions& options) {
  // ParseFromArray takes an int size, so any input larger than INT_MAX bytes is refused before
  // parsing.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(onnx_import::model_error("not an ONNX model: larger than 2 GiB"));
  }
  ::onnx::ModelProto model;
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(onnx_import::model_error("not an ONNX model: the bytes do not parse as a model"));
  }
  // A model without a graph would give the importer nothing to read, so it is refused here.
  if (!model.has_graph()) return std::unexpected(onnx_import::model_error("not an ONNX model: it holds no graph"));
  const auto opset = onnx_import::default_opset(model);
  if (!opset) return std::unexpected(opset.error());
  return onnx_import::Importer(model.graph(), *opset, options).run();
}

ImportResult<ImportedModel> import_onnx(const std::filesystem::path& path, const ImportOptions& options) {
  // errno is read right after the failed open, before any other call can change it.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::unexpected(onnx_import::model_error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno))));
  }
  // The whole file is read into memory, then parsed through the span overload.
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // bad() marks a failed read; reaching end of file only sets eof, which is not an error here.
  if (file.bad()) return std::unexpected(onnx_import::model_error(fmt::format("cannot read {}: read error", path.string())));
  return import_onnx(std::span<const std::uint8_t>(bytes), options);
}

}  // namespace ovu
