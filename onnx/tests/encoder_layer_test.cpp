// An encoder layer written as exporters write it (heads taken apart with Reshape and Transpose,
// batched products, scores divided by sqrt(head size), GELU written out) imports into a graph
// whose host evaluation is the encoder reference, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <stdexcept>

#include <onnx/onnx_pb.h>

#include "ovu/encoder/encoder.hpp"
#include "ovu/encoder/reference.hpp"
#include "ovu/onnx/encoder_layer.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/kernels.hpp"
#include "ovu/layer/encoder_layer.hpp"
#include "ovu/onnx/import.hpp"
#include "ovu/runs/encoder_layer.hpp"
#include "ovu/sim/data.hpp"

namespace ovu {
namespace {

TEST(OnnxEncoderLayer, EvaluatesToTheEncoderReferenceBitForBit) {
  const auto imported = import_onnx(std::filesystem::path(OVU_ONNX_TEST_DATA) / "encoder_layer.onnx");
  ASSERT_TRUE(imported) << imported.error();
  const Graph& graph = imported->graph;
  ASSERT_EQ(graph.outputs.size(), 1U);
  std::size_t gelus = 0;
  // Exactly one Gelu operation shows the written-out GELU subgraph was fused into a single
  // operation instead of imported node by node.
  for (const Op& op : graph.ops) gelus += op.kind.tag() == OpKindTag::Gelu ? 1 : 0;
  EXPECT_EQ(gelus, 1U);

  const EncoderConfig config{.sequence = 16, .hidden = 64, .heads = 4, .feed_forward = 128};
  std::vector<float> input(config.sequence * config.hidden);
  // The pattern repeats every 29 elements and gives values from -9/16 to 19/16 (i = 0 gives
  // -0.5625, i = 28 gives 1.1875), all exactly representable in float.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 29) - 9.0F) / 16.0F;
  std::map<TensorId, std::vector<float>> values = imported->weights;
  values[TensorId{0}] = input;
  // The input is bound at TensorId 0, so this checks that the first graph tensor really is the
  // input named "input".
  ASSERT_EQ(graph.tensors[0].name, "input");
  const auto evaluated = reference::evaluate(graph, values);
  ASSERT_TRUE(evaluated) << evaluated.error();
  // The reference is computed from deterministic weights, so the bit comparison only holds if the
  // model file stores those same weights.
  const auto expected = encoder_reference(config, input, *EncoderWeights::deterministic(config));
  ASSERT_TRUE(expected);
  const std::vector<float>& output = (*evaluated)[graph.outputs[0].value];
  ASSERT_EQ(output.size(), expected->size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Comparing bit patterns rather than float values also separates +0 from -0, and the failing
    // index is reported.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(output[i]), std::bit_cast<std::uint32_t>((*expected)[i])) << i;
  }
}

}  // namespace
}  // namespace ovu

namespace ovu {
namespace {

std::string layer_bytes() {
  std::ifstream file(std::filesystem::path(OVU_ONNX_TEST_DATA) / "encoder_layer.onnx", std::ios::binary);
  // The whole file is read as bytes; a file that cannot be opened yields an empty string.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::expected<RecognisedEncoderLayer, std::string> recognise(const std::string& bytes) {
  // Importing from an in-memory span lets tests feed edited, reserialised models without writing
  // files.
  const auto imported =
      import_onnx(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!imported) return std::unexpected("import: " + imported.error().message);
  return recognise_encoder_layer(imported->graph, imported->weights);
}

::onnx::NodeProto& node_named(::onnx::ModelProto& model, const std::string& name) {
  // Returns the first node with that name and throws when none matches, which fails the calling
  // test.
  for (auto& node : *model.mutable_graph()->mutable_node()) {
    if (node.name() == name) return node;
  }
  throw std::runtime_error("no node " + name);
}

TEST(OnnxEncoderLayer, IsRecognisedWithItsDimensionsAndWeights) {
  const auto layer = recognise(layer_bytes());
  ASSERT_TRUE(layer) << layer.error();
  const EncoderConfig expected{.sequence = 16, .hidden = 64, .heads = 4, .feed_forward = 128};
  EXPECT_EQ(layer->config.sequence, expected.sequence);
  EXPECT_EQ(layer->config.hidden, expected.hidden);
  EXPECT_EQ(layer->config.heads, expected.heads);
  EXPECT_EQ(layer->config.feed_forward, expected.feed_forward);
  const EncoderWeights weights = *EncoderWeights::deterministic(expected);
  // Only some weight matrices are compared here; the norm scale is expected to be 64 ones and
  // epsilon exactly 1e-5.
  EXPECT_EQ(layer->weights.wq, weights.wq);
  EXPECT_EQ(layer->weights.wk, weights.wk);
  EXPECT_EQ(layer->weights.wo, weights.wo);
  EXPECT_EQ(layer->weights.w2, weights.w2);
  EXPECT_EQ(layer->norm2_scale, std::vector<float>(64, 1.0F));
  EXPECT_EQ(layer->epsilon, 1e-5F);
}

// The imported layer planned by the encoder-layer planner runs on the simulated card: the same bits
// as the host evaluation in the kernels' numerics, and within the FP16 bound of the imported graph's
// own host evaluation. A result made wrong on purpose (one row shard's residual skipped) is not.
TEST(OnnxEncoderLayer, RunsOnTheCardWithinItsBoundOfTheImportedGraph) {
  const auto imported = import_onnx(std::filesystem::path(OVU_ONNX_TEST_DATA) / "encoder_layer.onnx");
  ASSERT_TRUE(imported) << imported.error();
  const auto layer = recognise_encoder_layer(imported->graph, imported->weights);
  ASSERT_TRUE(layer) << layer.error();
  EncoderLayerConfig config;
  config.sequence_length = 16;
  config.hidden_size = 64;
  config.attention_heads = 4;
  config.feed_forward_size = 128;
  config.tile_count = 16;
  // The planner gets the recognised epsilon as its float bit pattern so the card uses the same
  // epsilon bits as the imported graph.
  config.epsilon_bits = std::bit_cast<std::uint32_t>(layer->epsilon);
  const auto plan = plan_encoder_layer(config);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->seams.empty());

  const sim::Matrix input = sim::seeded_matrix(16, 64, 3, sim::ElementFormat::F16);
  std::map<TensorId, std::vector<float>> values = imported->weights;
  // Here the input is bound at the tensor the recogniser found, not at a fixed TensorId.
  values[layer->input] = input.values;
  const auto evaluated = reference::evaluate(imported->graph, values);
  ASSERT_TRUE(evaluated) << evaluated.error();
  const std::vector<runs::EncoderLayerValues> layers{{.weights = layer->weights,
                                                      .norm1_scale = layer->norm1_scale,
                                                      .norm1_shift = layer->norm1_bias,
                                                      .norm2_scale = layer->norm2_scale,
                                                      .norm2_shift = layer->norm2_bias}};
  runs::EncoderRunOptions options;
  // The host evaluation of the imported graph at the recognised output is what the run checks
  // against its FP16 bound.
  options.reference_values = (*evaluated)[layer->output.value];
  const auto ran = runs::run_encoder_layers(*plan, config, input, layers, exchange::Topology::k770(), options);
  ASSERT_TRUE(ran) << to_string(ran.error());
  EXPECT_TRUE(ran->comparison.bits_equal) << runs::describe(ran->comparison, ran->got.values.size());
  ASSERT_TRUE(ran->reference.has_value());
  EXPECT_TRUE(ran->reference->within) << ran->reference->largest_absolute << " against " << ran->reference->bound;
  EXPECT_GT(ran->reference->largest_absolute, 0.0);  // FP16 storage shows

  // The mutation removes, from every compute phase, each F16 add command whose row_start metadata
  // is "0", dropping one row shard's residual addition.
  options.mutations.schedule = [](Schedule& schedule) {
    for (Phase& phase : schedule.phases) {
      if (auto* compute = phase.compute()) {
        std::erase_if(compute->commands, [](const KernelCommand& command) {
          return command.specialization.operation == kernels::ADD_F16_C16_TO_ROW_MAJOR &&
                 command.metadata.at("row_start") == "0";
        });
      }
    }
  };
  // The rerun keeps the same reference values, so both the bit comparison and the bound check are
  // expected to fail.
  const auto wrong = runs::run_encoder_layers(*plan, config, input, layers, exchange::Topology::k770(), options);
  ASSERT_TRUE(wrong) << to_string(wrong.error());
  EXPECT_FALSE(wrong->comparison.bits_equal);
  EXPECT_FALSE(wrong->reference->within);
}

// A model that is almost an encoder layer, and the part the refusal names.
struct AlmostLayer {
  const char* label;
  // edit changes the parsed model in place before it is reserialised and recognised.
  void (*edit)(::onnx::ModelProto&);
  // reason must equal the recogniser's error text exactly.
  const char* reason;
};

class OnnxAlmostEncoderLayer : public testing::TestWithParam<AlmostLayer> {};

TEST_P(OnnxAlmostEncoderLayer, IsRefusedNamingThePart) {
  ::onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(layer_bytes()));
  GetParam().edit(model);
  const auto layer = recognise(model.SerializeAsString());
  ASSERT_FALSE(layer);
  // The whole error string is compared, so any change to the recogniser's wording breaks these
  // cases.
  EXPECT_EQ(layer.error(), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnnxAlmostEncoderLayer,
    testing::Values(
        AlmostLayer{"missing_residual",
                    [](::onnx::ModelProto& m) { node_named(m, "attention_residual").set_input(0, "projected"); },
                    "the attention residual: neither operand is the layer input"},
        AlmostLayer{"extra_bias",
                    [](::onnx::ModelProto& m) {
                      // The projection now writes "projected_raw" and a new Add produces
                      // "projected", so consumers of "projected" see an Add in place of the
                      // MatMul.
                      node_named(m, "projection").set_output(0, "projected_raw");
                      auto* bias = m.mutable_graph()->add_initializer();
                      bias->set_name("projection_bias");
                      bias->set_data_type(::onnx::TensorProto_DataType_FLOAT);
                      bias->add_dims(64);
                      // The bias holds 64 values of 0.5, one per hidden element.
                      for (int i = 0; i < 64; ++i) bias->add_float_data(0.5F);
                      auto* add = m.mutable_graph()->add_node();
                      add->set_op_type("Add");
                      add->add_input("projected_raw");
                      add->add_input("projection_bias");
                      add->add_output("projected");
                    },
                    "the output projection: 'projected' is computed by Add, expected MatMul"},
        AlmostLayer{"other_scale",
                    [](::onnx::ModelProto& m) {
                      for (auto& tensor : *m.mutable_graph()->mutable_initializer()) {
                        if (tensor.name() == "head_root") {
                          // Both raw and float data are cleared so that only the single 3.0 value
                          // remains, making the score division a scaling by 1/3, printed as
                          // 0.33333334.
                          tensor.clear_raw_data();
                          tensor.clear_float_data();
                          tensor.add_float_data(3.0F);
                        }
                      }
                    },
                    "the score scaling: the scores are scaled by 0.33333334, not by 1/sqrt(16)"},
        AlmostLayer{"second_output",
                    [](::onnx::ModelProto& m) {
                      // Listing "norm1" as an extra graph output gives the model two outputs.
                      auto* output = m.mutable_graph()->add_output();
                      output->set_name("norm1");
                    },
                    "the graph has 2 outputs; an encoder layer has one"}),
    [](const testing::TestParamInfo<AlmostLayer>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ovu
