// ONNX models from anywhere: two real models (a feed-forward block with a GELU written in erf
// form, and a block of the other operators) mutated as messages — dims at their edges, operators
// and data types swapped, nodes reordered, inputs renamed into cycles, attributes and values
// changed — and as bytes — bit flips, cuts, splices. Whatever the bytes, the import returns a
// graph or an error, never an exception or a crash; it returns the same for the same bytes; an
// imported graph is valid, and evaluating or compiling it returns a value or an error.
#include <string>

#include <onnx/onnx_pb.h>

#include "harness.hpp"
#include "ovu/compile.hpp"
#include "ovu/encoder/reference.hpp"
#include "ovu/onnx/import.hpp"

namespace ovu::fuzz {
namespace {

using ::onnx::ModelProto;
using ::onnx::NodeProto;

// Evaluation of an imported graph is tried only below this many values in all.
constexpr std::uint64_t EVALUATION_LIMIT = 1 << 20;

// With an empty dims list, no shape message is ever created. The value then carries a float type
// but no shape.
void add_value(::onnx::ValueInfoProto& value, const std::string& name, std::initializer_list<std::int64_t> dims) {
  value.set_name(name);
  auto* type = value.mutable_type()->mutable_tensor_type();
  type->set_elem_type(::onnx::TensorProto_DataType_FLOAT);
  for (auto d : dims) type->mutable_shape()->add_dim()->set_dim_value(d);
}

void add_floats(ModelProto& model, const std::string& name, std::initializer_list<std::int64_t> dims, float value) {
  auto* tensor = model.mutable_graph()->add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(::onnx::TensorProto_DataType_FLOAT);
  std::int64_t count = 1;
  for (auto d : dims) {
    tensor->add_dims(d);
    count *= d;
  }
  for (std::int64_t i = 0; i < count; ++i) tensor->add_float_data(value + 0.01F * static_cast<float>(i % 7));
}

NodeProto& add_node(ModelProto& model, const std::string& op, std::initializer_list<std::string> inputs,
                    std::initializer_list<std::string> outputs) {
  auto* node = model.mutable_graph()->add_node();
  node->set_op_type(op);
  // The node is named after its first output, so outputs must not be empty.
  node->set_name(*outputs.begin());
  for (const auto& i : inputs) node->add_input(i);
  for (const auto& o : outputs) node->add_output(o);
  return *node;
}

ModelProto empty_model() {
  ModelProto model;
  model.set_ir_version(8);
  auto* set = model.add_opset_import();
  set->set_domain("");
  set->set_version(17);
  return model;
}

// x [4,8] times w1 [8,16] gives [4,16], then the bias is added. GELU is built as
// v·(1+erf(v/√2))·0.5. Multiplying by w2 [16,8] returns [4,8], x is added back, and
// LayerNormalization is given gamma and no bias.
ModelProto feed_forward_seed() {
  ModelProto model = empty_model();
  add_value(*model.mutable_graph()->add_input(), "x", {4, 8});
  add_value(*model.mutable_graph()->add_output(), "y", {4, 8});
  add_floats(model, "w1", {8, 16}, -0.2F);
  add_floats(model, "b1", {16}, 0.1F);
  add_floats(model, "w2", {16, 8}, 0.05F);
  add_floats(model, "root2", {}, 1.4142135F);
  add_floats(model, "one", {}, 1.0F);
  add_floats(model, "half", {}, 0.5F);
  add_floats(model, "gamma", {8}, 1.0F);
  add_node(model, "MatMul", {"x", "w1"}, {"up"});
  add_node(model, "Add", {"up", "b1"}, {"biased"});
  add_node(model, "Div", {"biased", "root2"}, {"scaled"});
  add_node(model, "Erf", {"scaled"}, {"erf"});
  add_node(model, "Add", {"erf", "one"}, {"shifted"});
  add_node(model, "Mul", {"biased", "shifted"}, {"product"});
  add_node(model, "Mul", {"product", "half"}, {"gelu"});
  add_node(model, "MatMul", {"gelu", "w2"}, {"down"});
  add_node(model, "Add", {"x", "down"}, {"residual"});
  add_node(model, "LayerNormalization", {"residual", "gamma"}, {"y"});
  return model;
}

// x [2,3,4] under perm 1,0,2 becomes [3,2,4]. Reshape with 0 and -1 keeps the first dim and infers
// the rest, giving [3,8]. Softmax follows, then the result is squared into y, which is declared
// without a shape.
ModelProto shapes_seed() {
  ModelProto model = empty_model();
  add_value(*model.mutable_graph()->add_input(), "x", {2, 3, 4});
  add_value(*model.mutable_graph()->add_output(), "y", {});
  auto* shape = model.mutable_graph()->add_initializer();
  shape->set_name("shape");
  shape->set_data_type(::onnx::TensorProto_DataType_INT64);
  shape->add_dims(2);
  shape->add_int64_data(0);
  shape->add_int64_data(-1);
  auto& transpose = add_node(model, "Transpose", {"x"}, {"t"});
  auto* perm = transpose.add_attribute();
  perm->set_name("perm");
  perm->set_type(::onnx::AttributeProto_AttributeType_INTS);
  for (int axis : {1, 0, 2}) perm->add_ints(axis);
  add_node(model, "Reshape", {"t", "shape"}, {"r"});
  add_node(model, "Softmax", {"r"}, {"s"});
  add_node(model, "Mul", {"s", "s"}, {"y"});
  return model;
}

// The list includes operators the seeds never use and an empty op type.
const std::vector<std::string> OPERATORS{"MatMul", "Add",  "Mul", "Transpose", "Reshape", "Softmax", "LayerNormalization",
                                         "Erf",    "Tanh", "Pow", "Div",       "Relu",    "Constant", ""};

// One change to the message: a dim, an operator, an input name, a data type, an attribute, the order.
void mutate_message(ModelProto& model, std::mt19937_64& rng) {
  auto& graph = *model.mutable_graph();
  switch (draw(rng, 0, 7)) {
    case 0:
      if (graph.input_size() > 0) {
        auto* dims = graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
        // An edge value cast to int64 can come out negative or huge. The small draw can be zero.
        if (dims->dim_size() > 0) dims->mutable_dim(draw(rng, 0, dims->dim_size() - 1))->set_dim_value(
            static_cast<std::int64_t>(chance(rng, 2) ? edge_u64(rng) : draw(rng, 0, 9)));
      }
      break;
    case 1:
      if (graph.node_size() > 0) graph.mutable_node(draw(rng, 0, graph.node_size() - 1))->set_op_type(pick(rng, OPERATORS));
      break;
    case 2:
      if (graph.node_size() > 1) {
        auto* node = graph.mutable_node(draw(rng, 0, graph.node_size() - 1));
        const auto& other = graph.node(draw(rng, 0, graph.node_size() - 1));
        // The picked node may be the same node or a later one, so this can make self-loops, cycles
        // or forward references.
        if (node->input_size() > 0 && other.output_size() > 0) node->set_input(draw(rng, 0, node->input_size() - 1), other.output(0));
      }
      break;
    case 3:
      if (graph.initializer_size() > 0) {
        // The new type code need not match the data field the tensor actually stores.
        graph.mutable_initializer(draw(rng, 0, graph.initializer_size() - 1))->set_data_type(static_cast<int>(draw(rng, 0, 20)));
      }
      break;
    case 4:
      if (graph.initializer_size() > 0) {
        auto* tensor = graph.mutable_initializer(draw(rng, 0, graph.initializer_size() - 1));
        // An edge first dim makes the declared size disagree with the stored values. A scalar
        // gains a dimension instead.
        if (tensor->dims_size() > 0) tensor->set_dims(0, static_cast<std::int64_t>(edge_u64(rng)));
        else tensor->add_dims(static_cast<std::int64_t>(draw(rng, 0, 3)));
      }
      break;
    case 5:
      if (graph.node_size() > 0) {
        // The attribute gets an int, ints and a float at once with no type set. Its name may
        // repeat one the node already has, such as perm.
        auto* attribute = graph.mutable_node(draw(rng, 0, graph.node_size() - 1))->add_attribute();
        attribute->set_name(chance(rng, 2) ? "axis" : (chance(rng, 2) ? "perm" : "epsilon"));
        attribute->set_i(static_cast<std::int64_t>(edge_u64(rng)));
        attribute->add_ints(static_cast<std::int64_t>(draw(rng, 0, 4)));
        attribute->set_f(chance(rng, 2) ? -1.0F : 1e-3F);
      }
      break;
    case 6:
      // Swapping node 0 with a later node breaks the seeds' producer-before-consumer order.
      if (graph.node_size() > 1) graph.mutable_node()->SwapElements(0, static_cast<int>(draw(rng, 1, graph.node_size() - 1)));
      break;
    default:
      // "x" makes the output name the graph input, and "nowhere" names no produced value.
      if (graph.output_size() > 0) graph.mutable_output(0)->set_name(chance(rng, 2) ? "x" : "nowhere");
      break;
  }
}

// One change to the bytes: a bit flip, a cut, a splice of the text into itself.
void mutate_bytes(std::string& bytes, std::mt19937_64& rng) {
  if (bytes.empty()) return;
  switch (draw(rng, 0, 2)) {
    case 0: bytes[draw(rng, 0, bytes.size() - 1)] ^= static_cast<char>(1U << draw(rng, 0, 7)); break;
    // The new length is strictly shorter and may be zero.
    case 1: bytes.resize(draw(rng, 0, bytes.size() - 1)); break;
    default: {
      const std::size_t from = draw(rng, 0, bytes.size() - 1);
      // length is capped at 64 and at the bytes left after from. substr copies first, so inserting
      // into the same string reads no moved data, and the insertion point may be the end.
      const std::size_t length = draw(rng, 0, std::min<std::size_t>(64, bytes.size() - from));
      bytes.insert(draw(rng, 0, bytes.size()), bytes.substr(from, length));
    }
  }
}

ImportResult<ImportedModel> import(const std::string& bytes) {
  // The string's storage is viewed as bytes without being copied.
  return import_onnx(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void check_imported(const ImportedModel& model) {
  check(model.graph.validate().has_value(), "an imported graph does not validate");
  std::uint64_t values = 0;
  // Each tensor adds at most EVALUATION_LIMIT. For example, a 2^40-element tensor adds 2^20, which
  // alone reaches the limit and skips evaluation.
  for (const Tensor& tensor : model.graph.tensors) values += std::min<std::uint64_t>(tensor.elements(), EVALUATION_LIMIT);
  if (values < EVALUATION_LIMIT) {
    std::map<TensorId, std::vector<float>> given = model.weights;
    for (const Tensor& tensor : model.graph.tensors) {
      // Inputs with no producer and no weights are filled with 0.5. The results of evaluate and
      // compile are thrown away: a value and an error both pass.
      if (!tensor.producer && !given.contains(tensor.id)) given[tensor.id] = std::vector<float>(tensor.elements(), 0.5F);
    }
    (void)reference::evaluate(model.graph, given, 1);
  }
  (void)compile(model.graph, CompilerOptions{});
}

}  // namespace
}  // namespace ovu::fuzz

int main(int argc, char** argv) {
  using namespace ovu::fuzz;
  const std::vector<::onnx::ModelProto> seeds{feed_forward_seed(), shapes_seed()};
  // The seeds must import unchanged before any iteration runs.
  for (const auto& seed : seeds) check(import(seed.SerializeAsString()).has_value(), "a seed model does not import");
  return run(argc, argv, "onnx", [&](Iteration& iteration) {
    ::onnx::ModelProto model = pick(iteration.rng, seeds);
    // Zero to three changes are made, so an unmodified seed is also re-imported.
    const std::uint64_t message_changes = draw(iteration.rng, 0, 3);
    for (std::uint64_t i = 0; i < message_changes; ++i) mutate_message(model, iteration.rng);
    std::string bytes = model.SerializeAsString();
    if (chance(iteration.rng, 3)) mutate_bytes(bytes, iteration.rng);
    // The same bytes are imported twice to check that the result is deterministic.
    const auto first = import(bytes);
    const auto second = import(bytes);
    check(first.has_value() == second.has_value(), "the same bytes import differently");
    if (!first) {
      // A failure must carry a message and be the same error both times.
      check(!first.error().message.empty(), "an import error without a message");
      check(first.error() == second.error(), "the same bytes fail differently");
      return;
    }
    // On success, the graph and weights must match exactly before the imported model is exercised.
    check(first->graph == second->graph && first->weights == second->weights, "the same bytes import differently");
    check_imported(*first);
  });
}
