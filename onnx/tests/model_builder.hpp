/*
 * Builds ONNX ModelProto messages for the tests, one call per graph input, output, initializer or
 * node, and finds an imported tensor by name. The constructor sets the IR version, one
 * default-domain opset import and the graph name. input, output, initializer, integers and scalar
 * return the builder so calls can chain, while node returns the added NodeProto so the static
 * attribute helpers can attach attributes to it. bytes serializes the message, and import
 * serializes it and passes those bytes to import_onnx, so every import goes through protobuf
 * parsing. model exposes the message for changes the builder has no method for.
 */
#pragma once
// Small ONNX models built in the tests, message by message, and the lookup of an imported tensor by name.
#include <cstdint>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "ovu/onnx/import.hpp"

namespace ovu::testing_onnx {

// A linear scan that returns the first tensor with the name, or nullptr; tests use the nullptr to
// check that a tensor was left out of the graph.
inline const Tensor* named(const Graph& graph, const std::string& name) {
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.name == name) return &tensor;
  }
  return nullptr;
}

class ModelBuilder {
 public:
  explicit ModelBuilder(std::int64_t opset = 17) {
    model_.set_ir_version(8);
    auto* set = model_.add_opset_import();
    // The empty domain is the default ONNX operator domain, so opset is the version that applies
    // to the standard operators.
    set->set_domain("");
    set->set_version(opset);
    model_.mutable_graph()->set_name("test");
  }

  ModelBuilder& input(const std::string& name, const std::vector<std::int64_t>& dims,
                      int type = ::onnx::TensorProto_DataType_FLOAT) {
    describe(*model_.mutable_graph()->add_input(), name, dims, type);
    return *this;
  }
  // By default an output declares no shape, which leaves the shape to the importer; a declared
  // shape that disagrees is refused, as the declared_output_shape case shows.
  ModelBuilder& output(const std::string& name, const std::vector<std::int64_t>& dims = {}) {
    describe(*model_.mutable_graph()->add_output(), name, dims, ::onnx::TensorProto_DataType_FLOAT);
    return *this;
  }
  ModelBuilder& initializer(const std::string& name, const std::vector<std::int64_t>& dims,
                            const std::vector<float>& values) {
    auto* tensor = model_.mutable_graph()->add_initializer();
    tensor->set_name(name);
    tensor->set_data_type(::onnx::TensorProto_DataType_FLOAT);
    for (auto d : dims) tensor->add_dims(d);
    // The number of values is not checked against dims; empty dims with one value make the scalar
    // that scalar() adds.
    for (float v : values) tensor->add_float_data(v);
    return *this;
  }
  ModelBuilder& integers(const std::string& name, const std::vector<std::int64_t>& values) {
    auto* tensor = model_.mutable_graph()->add_initializer();
    tensor->set_name(name);
    tensor->set_data_type(::onnx::TensorProto_DataType_INT64);
    // The tensor is always 1-D, with as many elements as values.
    tensor->add_dims(static_cast<std::int64_t>(values.size()));
    for (auto v : values) tensor->add_int64_data(v);
    return *this;
  }
  ModelBuilder& scalar(const std::string& name, float value) { return initializer(name, {}, {value}); }
  ::onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const std::string& name = "") {
    auto* node = model_.mutable_graph()->add_node();
    node->set_op_type(op);
    node->set_name(name);
    for (const auto& i : inputs) node->add_input(i);
    for (const auto& o : outputs) node->add_output(o);
    return *node;
  }
  static void int_attribute(::onnx::NodeProto& node, const std::string& name, std::int64_t value) {
    auto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto_AttributeType_INT);
    a->set_i(value);
  }
  static void ints_attribute(::onnx::NodeProto& node, const std::string& name, const std::vector<std::int64_t>& values) {
    auto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto_AttributeType_INTS);
    for (auto v : values) a->add_ints(v);
  }
  static void float_attribute(::onnx::NodeProto& node, const std::string& name, float value) {
    auto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto_AttributeType_FLOAT);
    a->set_f(value);
  }

  ::onnx::ModelProto& model() { return model_; }
  [[nodiscard]] std::string bytes() const { return model_.SerializeAsString(); }
  // data holds the bytes only for the duration of this call, and the span points into it.
  [[nodiscard]] ImportResult<ImportedModel> import(const ImportOptions& options = {}) const {
    const std::string data = bytes();
    return import_onnx(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                       options);
  }

 private:
  static void describe(::onnx::ValueInfoProto& value, const std::string& name, const std::vector<std::int64_t>& dims,
                       int type) {
    value.set_name(name);
    auto* tensor = value.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(type);
    // Returning before mutable_shape leaves the shape field unset, whereas calling it with no dims
    // would declare a rank-0 shape.
    if (dims.empty()) return;  // no declared shape
    auto* shape = tensor->mutable_shape();
    for (auto d : dims) {
      if (d < 0) {
        // Negative dims become the symbolic dimension 'batch', which the importer refuses as
        // dynamic.
        shape->add_dim()->set_dim_param("batch");
      } else {
        shape->add_dim()->set_dim_value(d);
      }
    }
  }

  ::onnx::ModelProto model_;
};

}  // namespace ovu::testing_onnx
