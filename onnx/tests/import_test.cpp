// Importing ONNX models: the mapping of each operator, GELU subgraphs, and the errors for what
// ovu cannot import.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "model_builder.hpp"
#include "ovu/encoder/reference.hpp"
#include "ovu/onnx/import.hpp"

namespace ovu {
namespace {

using testing_onnx::ModelBuilder;
using testing_onnx::named;

// x [2, 3] × w [3, 4] + b [4] (broadcast), then an affine layer norm with stored scale and bias.
ModelBuilder projection_model() {
  // Each node takes a different import path: MatMul reads a stored weight, Add reads a constant
  // that must broadcast, and LayerNormalization carries an attribute and two stored operands.
  ModelBuilder model;
  model.input("x", {2, 3}).output("y", {2, 4});
  // w is row-major [3, 4] with rows [1, 0, 0, 1], [0, 1, 0, 1] and [0, 0, 1, 1], so columns 0 to 2
  // copy a row of x and column 3 sums it.
  model.initializer("w", {3, 4}, {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1});
  model.initializer("b", {4}, {0.5F, -0.5F, 1.0F, 0.0F});
  model.initializer("gamma", {4}, {1.0F, 2.0F, 0.5F, 1.0F});
  model.initializer("beta", {4}, {0.0F, 0.0F, 1.0F, -1.0F});
  model.node("MatMul", {"x", "w"}, {"xw"}, "project");
  model.node("Add", {"xw", "b"}, {"biased"});
  // float_attribute adds epsilon to the NodeProto that node() returns, so the node is created and
  // given its attribute in one statement.
  ModelBuilder::float_attribute(model.node("LayerNormalization", {"biased", "gamma", "beta"}, {"y"}, "norm"),
                                "epsilon", 1e-5F);
  return model;
}

TEST(OnnxImport, MapsInputsInitializersNodesAndOutputs) {
  // import() serializes the builder and parses the bytes again, so this also covers the protobuf
  // path and not only the in-memory message.
  const auto imported = projection_model().import();
  ASSERT_TRUE(imported) << imported.error();
  const Graph& graph = imported->graph;
  ASSERT_TRUE(graph.validate());
  EXPECT_EQ(named(graph, "x")->kind, TensorKind::Input);
  EXPECT_EQ(named(graph, "w")->kind, TensorKind::Weight);
  EXPECT_EQ(named(graph, "y")->kind, TensorKind::Output);
  // There is one op per node, in node order; broadcasting the bias adds a stored tensor, not an
  // op.
  ASSERT_EQ(graph.ops.size(), 3U);
  EXPECT_EQ(graph.ops[0].kind.tag(), OpKindTag::MatMul);
  EXPECT_EQ(graph.ops[1].kind.tag(), OpKindTag::Add);
  // The epsilon attribute is carried into the LayerNorm kind and compared exactly.
  EXPECT_EQ(graph.ops[2].kind, OpKind(OpKind::LayerNorm{1e-5F}));
  // The bias broadcast over rows is stored at the full shape.
  const Tensor* bias = graph.find(graph.ops[1].inputs[1]);
  // b's four values are repeated once for each of x's two rows, which gives 8 values at shape [2,
  // 4] under a new tensor id.
  EXPECT_EQ(bias->shape, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(imported->weights.at(bias->id), (std::vector<float>{0.5F, -0.5F, 1, 0, 0.5F, -0.5F, 1, 0}));

  // evaluate needs a value for every tensor that no op computes, so the stored weights are copied
  // and x's six values are added to them.
  std::map<TensorId, std::vector<float>> values = imported->weights;
  values[named(graph, "x")->id] = {1, 2, 3, 4, 5, 6};
  const auto evaluated = reference::evaluate(graph, values);
  ASSERT_TRUE(evaluated) << evaluated.error();
  // Row 0: xw = [1, 2, 3, 6], biased = [1.5, 1.5, 4, 6]; its layer norm, scaled and shifted.
  const std::vector<float> biased{1.5F, 1.5F, 4.0F, 6.0F};
  // Normalises row 0 on its own with the same epsilon, giving the values that y's row 0 is checked
  // against.
  const auto normalised = *reference::layer_norm(biased, 1, 4, 1e-5F);
  const std::vector<float>& y = (*evaluated)[named(graph, "y")->id.value];
  // EXPECT_EQ compares floats exactly, so evaluate must produce the same floats as layer_norm
  // followed by n * gamma + beta; column 0 has gamma 1 and beta 0, column 2 has gamma 0.5 and beta
  // 1.
  EXPECT_EQ(y[0], normalised[0] * 1.0F + 0.0F);
  EXPECT_EQ(y[2], normalised[2] * 0.5F + 1.0F);
}

TEST(OnnxImport, ReshapeTakesZeroAsCopyAndInfersMinusOne) {
  ModelBuilder model;
  // y declares no shape, so its shape can only come from the Reshape.
  model.input("x", {2, 3, 4}).output("y");
  // With x at [2, 3, 4], the 0 copies dimension 0, giving 2, and the -1 takes the rest, 24 / 2 =
  // 12.
  model.integers("shape", {0, -1});
  model.node("Reshape", {"x", "shape"}, {"y"});
  const auto imported = model.import();
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(named(imported->graph, "y")->shape, (std::vector<std::uint64_t>{2, 12}));
}

TEST(OnnxImport, IntegerInputsFixedByTheCallerBecomeConstants) {
  ModelBuilder model;
  // shape is an INT64 graph input, which is refused unless the caller fixes its values (see the
  // dynamic_reshape refusal below).
  model.input("x", {6}).input("shape", {2}, ::onnx::TensorProto_DataType_INT64).output("y");
  model.node("Reshape", {"x", "shape"}, {"y"});
  // The fixed values {3, 2} become the Reshape target, turning x's six values into [3, 2].
  const auto imported = model.import({.integer_inputs = {{"shape", {3, 2}}}});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(named(imported->graph, "y")->shape, (std::vector<std::uint64_t>{3, 2}));
  // The fixed input is used up by the Reshape and leaves no tensor in the graph.
  EXPECT_EQ(named(imported->graph, "shape"), nullptr);
}

// GELU as exporters write it, in several orders and groupings.
struct GeluCase {
  // The suffix of the generated test name.
  const char* label;
  void (*write)(ModelBuilder&);  // computes "y" from "x"
  // True for the erf forms, for which one import note is expected; the tanh forms expect none.
  bool erf_form;
};

class OnnxGelu : public testing::TestWithParam<GeluCase> {};

TEST_P(OnnxGelu, BecomesOneGeluOperation) {
  ModelBuilder model;
  model.input("x", {2, 8}).output("y");
  GetParam().write(model);
  const auto imported = model.import();
  ASSERT_TRUE(imported) << imported.error();
  // However many nodes the subgraph has, it must import as exactly one op.
  ASSERT_EQ(imported->graph.ops.size(), 1U);
  EXPECT_EQ(imported->graph.ops[0].kind.tag(), OpKindTag::Gelu);
  // Every node here is unnamed, and the fused op is expected to carry the name of the subgraph's
  // final output, y.
  EXPECT_EQ(imported->graph.ops[0].name, "y");
  EXPECT_EQ(imported->notes.size(), GetParam().erf_form ? 1U : 0U);
  EXPECT_TRUE(imported->weights.empty());  // the subgraph's constants are not kept
}

INSTANTIATE_TEST_SUITE_P(
    Forms, OnnxGelu,
    testing::Values(
        GeluCase{"erf_divided",
                 [](ModelBuilder& m) {
                   // Computes y = (x * (erf(x / root2) + 1)) * half, dividing by root2.
                   m.scalar("root2", 1.4142135F).scalar("one", 1.0F).scalar("half", 0.5F);
                   m.node("Div", {"x", "root2"}, {"a"});
                   m.node("Erf", {"a"}, {"e"});
                   m.node("Add", {"e", "one"}, {"s"});
                   m.node("Mul", {"x", "s"}, {"p"});
                   m.node("Mul", {"p", "half"}, {"y"});
                 },
                 true},
        GeluCase{"erf_half_first",
                 [](ModelBuilder& m) {
                   // This is the same function with half * x formed first, a multiplication by
                   // inv_root2 in place of the division, and the Add and Mul operands in other
                   // orders, so matching must not depend on operand order.
                   m.scalar("inv_root2", 0.70710677F).scalar("one", 1.0F).scalar("half", 0.5F);
                   m.node("Mul", {"half", "x"}, {"h"});
                   m.node("Mul", {"x", "inv_root2"}, {"a"});
                   m.node("Erf", {"a"}, {"e"});
                   m.node("Add", {"one", "e"}, {"s"});
                   m.node("Mul", {"s", "h"}, {"y"});
                 },
                 true},
        GeluCase{"tanh_pow",
                 [](ModelBuilder& m) {
                   // Computes y = (x * half) * (tanh((x + c * x^3) * k) + 1), with the cube taken
                   // by Pow with exponent 3.
                   m.scalar("three", 3.0F).scalar("c", 0.044715F).scalar("k", 0.7978846F);
                   m.scalar("one", 1.0F).scalar("half", 0.5F);
                   m.node("Pow", {"x", "three"}, {"cube"});
                   m.node("Mul", {"c", "cube"}, {"t"});
                   m.node("Add", {"x", "t"}, {"u"});
                   m.node("Mul", {"u", "k"}, {"a"});
                   m.node("Tanh", {"a"}, {"th"});
                   m.node("Add", {"th", "one"}, {"s"});
                   m.node("Mul", {"x", "half"}, {"h"});
                   m.node("Mul", {"h", "s"}, {"y"});
                 },
                 false},
        GeluCase{"tanh_product_cube",
                 [](ModelBuilder& m) {
                   // This is the same tanh form, but the cube is built as (x * x) * x and each
                   // constant sits on the other side of its Mul or Add.
                   m.scalar("c", 0.044715F).scalar("k", 0.7978846F).scalar("one", 1.0F).scalar("half", 0.5F);
                   m.node("Mul", {"x", "x"}, {"square"});
                   m.node("Mul", {"square", "x"}, {"cube"});
                   m.node("Mul", {"cube", "c"}, {"t"});
                   m.node("Add", {"t", "x"}, {"u"});
                   m.node("Mul", {"k", "u"}, {"a"});
                   m.node("Tanh", {"a"}, {"th"});
                   m.node("Add", {"one", "th"}, {"s"});
                   m.node("Mul", {"s", "x"}, {"p"});
                   m.node("Mul", {"half", "p"}, {"y"});
                 },
                 false}),
    [](const testing::TestParamInfo<GeluCase>& info) { return std::string(info.param.label); });

TEST(OnnxImport, AlmostGeluIsRefusedAtItsErf) {
  ModelBuilder model;
  model.input("x", {4}).output("y");
  // Only the last factor differs from erf_divided (0.6 instead of 0.5), so the whole subgraph must
  // not be recognised as GELU.
  model.scalar("root2", 1.4142135F).scalar("one", 1.0F).scalar("not_half", 0.6F);
  model.node("Div", {"x", "root2"}, {"a"});
  model.node("Erf", {"a"}, {"e"}, "erf_node");
  model.node("Add", {"e", "one"}, {"s"});
  model.node("Mul", {"x", "s"}, {"p"});
  model.node("Mul", {"p", "not_half"}, {"y"});
  const auto imported = model.import();
  ASSERT_FALSE(imported);
  // error.op holds the operator type Erf, not the node name erf_node.
  EXPECT_EQ(imported.error().op, "Erf");
  EXPECT_NE(imported.error().message.find("unsupported operator outside a GELU subgraph"), std::string::npos);
}

TEST(OnnxImport, Float16ValuesWidenExactlyWithANote) {
  ModelBuilder model;
  // Both x and w are FLOAT16, and two notes are expected below.
  model.input("x", {2, 2}, ::onnx::TensorProto_DataType_FLOAT16).output("y");
  auto* w = model.model().mutable_graph()->add_initializer();
  w->set_name("w");
  w->set_data_type(::onnx::TensorProto_DataType_FLOAT16);
  w->add_dims(2);
  w->add_dims(2);
  // ONNX stores FLOAT16 values as their raw 16-bit patterns in int32_data, which is why these are
  // bit patterns and not floats.
  for (std::uint16_t bits : {0x3C00, 0xC000, 0x3555, 0x7BFF}) w->add_int32_data(bits);  // 1, -2, 0.333..., 65504
  model.node("MatMul", {"x", "w"}, {"y"});
  const auto imported = model.import();
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->notes.size(), 2U);
  // Every half-precision value is exactly representable as a float, so the widened values are
  // compared exactly.
  EXPECT_EQ(imported->weights.at(named(imported->graph, "w")->id),
            (std::vector<float>{1.0F, -2.0F, 0.333251953125F, 65504.0F}));
}

TEST(OnnxImport, LayerNormStatisticsOutputsAreLeftOutWithANote) {
  ModelBuilder model;
  // scale is a graph input, not an initializer, no bias input is given, and mean is declared as a
  // second graph output.
  model.input("x", {2, 4}).input("scale", {4}).output("y").output("mean");
  model.node("LayerNormalization", {"x", "scale"}, {"y", "mean"}, "ln");
  const auto imported = model.import();
  ASSERT_TRUE(imported) << imported.error();
  // Only y is left as a graph output; mean is not imported.
  EXPECT_EQ(imported->graph.outputs.size(), 1U);
  ASSERT_EQ(imported->notes.size(), 1U);
  EXPECT_EQ(imported->notes[0], "node \"ln\": its statistics output 'mean' is not imported");
  // Without a bias input the bias is a stored row of zeros.
  const Op& op = imported->graph.ops[0];
  // inputs[2] is the bias operand; its four zeros match x's last dimension of 4.
  EXPECT_EQ(imported->weights.at(op.inputs[2]), std::vector<float>(4, 0.0F));
}

// A model that ovu cannot import, and what its error must say.
struct RefusedModel {
  const char* label;
  // Each case builds its bytes when the test runs, so a case can return bytes that are not a valid
  // model.
  std::string (*bytes)();
  const char* message;  // the whole message, or its start when it ends with "…"
};

// opset sets the version of the default-domain opset import; it is 17 unless a case passes another
// version.
std::string model_bytes(void (*write)(ModelBuilder&), std::int64_t opset = 17) {
  ModelBuilder model(opset);
  write(model);
  return model.bytes();
}

class OnnxRefusal : public testing::TestWithParam<RefusedModel> {};

TEST_P(OnnxRefusal, NamesWhatIsUnsupported) {
  // The bytes go straight to import_onnx rather than through ModelBuilder::import, so the not_onnx
  // and truncated cases, which have no builder, can reach the parser.
  const std::string bytes = GetParam().bytes();
  const auto imported =
      import_onnx(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_FALSE(imported);
  std::string expected = GetParam().message;
  // A trailing … marks a prefix: its UTF-8 bytes are cut off, and only that many leading bytes of
  // the message are compared.
  if (expected.ends_with("…")) {
    expected.resize(expected.size() - std::string("…").size());
    EXPECT_EQ(imported.error().message.substr(0, expected.size()), expected);
  } else {
    EXPECT_EQ(imported.error().message, expected);
  }
  // An error tied to a node must end with the list of supported operators, which the … cases leave
  // out of their expected text.
  if (!imported.error().node.empty()) {
    EXPECT_TRUE(imported.error().message.ends_with(std::string("supported operators: ") +
                                                   std::string(supported_onnx_operators())));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnnxRefusal,
    testing::Values(
        RefusedModel{"not_onnx", [] { return std::string("this is not a model"); },
                     "not an ONNX model: the bytes do not parse as a model"},
        RefusedModel{"truncated",
                     [] {
                       // Dropping the last 7 bytes of a valid model leaves bytes that protobuf
                       // fails to parse.
                       std::string bytes = projection_model().bytes();
                       return bytes.substr(0, bytes.size() - 7);
                     },
                     "not an ONNX model: the bytes do not parse as a model"},
        RefusedModel{"no_graph",
                     [] {
                       ModelBuilder model;
                       // clear_graph removes the graph message that the constructor created,
                       // leaving a model with no graph.
                       model.model().clear_graph();
                       return model.bytes();
                     },
                     "not an ONNX model: it holds no graph"},
        RefusedModel{"unsupported_operator",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         m.input("x", {4}).output("y");
                         // Relu has no mapping, so the error names both the node, act, and its
                         // type.
                         m.node("Relu", {"x"}, {"y"}, "act");
                       });
                     },
                     "node \"act\" (Relu): unsupported operator; supported operators: …"},
        RefusedModel{"data_type",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         m.input("x", {4}, ::onnx::TensorProto_DataType_DOUBLE).output("y");
                         m.node("Softmax", {"x"}, {"y"});
                       });
                     },
                     "input 'x' has data type DOUBLE; ovu imports FLOAT and FLOAT16 tensors"},
        RefusedModel{"dynamic_dimension",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         // describe turns -1 into the symbolic dimension 'batch', which is the
                         // name the message repeats.
                         m.input("x", {-1, 4}).output("y");
                         m.node("Softmax", {"x"}, {"y"});
                       });
                     },
                     "input 'x' has the dynamic dimension 'batch'; ovu plans static shapes"},
        RefusedModel{"broadcast",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         // b is a graph input, so it is not constant and cannot be broadcast to
                         // x's [2, 4].
                         m.input("x", {2, 4}).input("b", {4}).output("y");
                         m.node("Add", {"x", "b"}, {"y"}, "bias");
                       });
                     },
                     "node \"bias\" (Add): broadcasting [2, 4] with [4] is not supported: only a constant operand "
                     "broadcasts, to the other operand's shape; supported operators: …"},
        RefusedModel{"matmul_3d",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         // A rank-3 operand times a rank-2 one is neither a plain 2-D MatMul nor a
                         // batch of equal rank.
                         m.input("a", {2, 3, 4}).input("b", {4, 5}).output("y");
                         m.node("MatMul", {"a", "b"}, {"y"}, "batched");
                       });
                     },
                     "node \"batched\" (MatMul): operands [2, 3, 4] x [4, 5]: only 2-D MatMul, or batches of equal "
                     "rank, are supported; …"},
        RefusedModel{"cycle",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         m.input("x", {4}).output("y");
                         // first reads z, and z is computed by second from first's own output y,
                         // so no order of the two nodes can run.
                         m.node("Add", {"x", "z"}, {"y"}, "first");
                         m.node("Softmax", {"y"}, {"z"}, "second");
                       });
                     },
                     "the graph has a cycle through node \"first\" (Add)"},
        RefusedModel{"unknown_value",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         m.input("x", {4}).output("y");
                         m.node("Add", {"x", "ghost"}, {"y"}, "sum");
                       });
                     },
                     "node \"sum\" (Add): it reads 'ghost', which no node, input or initializer provides; …"},
        RefusedModel{"layer_norm_axis",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         m.input("x", {2, 4}).input("s", {2, 4}).output("y");
                         // axis 0 of a rank-2 input is not its last axis.
                         ModelBuilder::int_attribute(m.node("LayerNormalization", {"x", "s"}, {"y"}, "ln"), "axis", 0);
                       });
                     },
                     "node \"ln\" (LayerNormalization): normalising over axis 0 of a rank-2 tensor is not supported; "
                     "only the last axis; …"},
        RefusedModel{"old_softmax_axis",
                     [] {
                       // This case is built at opset 11, where Softmax with axis 0 works on a
                       // flattened input rather than along a single axis.
                       return model_bytes(
                           [](ModelBuilder& m) {
                             m.input("x", {2, 4}).output("y");
                             ModelBuilder::int_attribute(m.node("Softmax", {"x"}, {"y"}, "sm"), "axis", 0);
                           },
                           11);
                     },
                     "node \"sm\" (Softmax): Softmax of opset 11 over axis 0 of a rank-2 tensor flattens it; only the "
                     "last axis is supported there; …"},
        RefusedModel{"unknown_attribute",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         m.input("x", {2, 4}).output("y");
                         ModelBuilder::int_attribute(m.node("Transpose", {"x"}, {"y"}, "t"), "mystery", 1);
                       });
                     },
                     "node \"t\" (Transpose): attribute 'mystery' is not supported; …"},
        RefusedModel{"dynamic_reshape",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         // This is the same model as the integer-input test above, but without
                         // integer_inputs, so the INT64 input is refused for its data type.
                         m.input("x", {6}).input("shape", {2}, ::onnx::TensorProto_DataType_INT64).output("y");
                         m.node("Reshape", {"x", "shape"}, {"y"}, "r");
                       });
                     },
                     "input 'shape' has data type INT64; ovu imports FLOAT and FLOAT16 tensors"},
        RefusedModel{"external_data",
                     [] {
                       ModelBuilder model;
                       model.input("x", {2}).output("y");
                       // The initializer is added with no values and then marked external, so the
                       // refusal comes from its data location.
                       model.initializer("w", {2}, {});
                       auto* w = model.model().mutable_graph()->mutable_initializer(0);
                       w->set_data_location(::onnx::TensorProto_DataLocation_EXTERNAL);
                       model.node("Add", {"x", "w"}, {"y"});
                       return model.bytes();
                     },
                     "initializer 'w': external data is not supported"},
        RefusedModel{"declared_output_shape",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         // y is declared [4, 2], but Softmax keeps x's shape of [2, 4].
                         m.input("x", {2, 4}).output("y", {4, 2});
                         m.node("Softmax", {"x"}, {"y"});
                       });
                     },
                     "output 'y' is declared [4, 2], but its operators give [2, 4]"},
        RefusedModel{"broadcast_beyond_the_limit",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         // Broadcasting gives 65536 * 8192 = 2^16 * 2^13 = 2^29 values, twice the
                         // 2^28 limit.
                         m.input("x", {65536, 8192}).output("y");
                         m.initializer("b", {8192}, std::vector<float>(8192, 1.0F));
                         m.node("Add", {"x", "b"}, {"y"}, "bias");
                       });
                     },
                     "node \"bias\" (Add): broadcasting 'b' to [65536, 8192] would exceed the import's limit of "
                     "2^28 stored values; …"},
        RefusedModel{"no_outputs",
                     [] {
                       return model_bytes([](ModelBuilder& m) {
                         // No output is declared, and the message reports it as an invalid graph.
                         m.input("x", {2, 4});
                         m.node("Softmax", {"x"}, {"y"});
                       });
                     },
                     "invalid graph: graph has no outputs"}),
    [](const testing::TestParamInfo<RefusedModel>& info) { return std::string(info.param.label); });

TEST(OnnxImport, FromAFileAndAMissingFile) {
  const auto path = std::filesystem::temp_directory_path() / "ovu_onnx_import_test.onnx";
  {
    // The stream is closed at the end of this block, so the bytes are written before import_onnx
    // reads the path.
    std::ofstream file(path, std::ios::binary);
    file << projection_model().bytes();
  }
  const auto imported = import_onnx(path);
  // The file is removed before the assertions, because a failing ASSERT returns from the test and
  // would otherwise leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->graph.ops.size(), 3U);
  // The expected message ends with the system's text for a missing file.
  const auto missing = import_onnx(std::filesystem::path("/nonexistent/model.onnx"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot read /nonexistent/model.onnx: No such file or directory");
}

}  // namespace
}  // namespace ovu
