// An encoder layer written as exporters write it (heads taken apart with Reshape and Transpose,
// batched products, scores divided by sqrt(head size), GELU written out) imports into a graph
// whose host evaluation is the encoder reference, bit for bit.
#include <gtest/gtest.h>

#include <bit>

#include "ovu/encoder/encoder.hpp"
#include "ovu/encoder/reference.hpp"
#include "ovu/onnx/import.hpp"

namespace ovu {
namespace {

TEST(OnnxEncoderLayer, EvaluatesToTheEncoderReferenceBitForBit) {
  const auto imported = import_onnx(std::filesystem::path(OVU_ONNX_TEST_DATA) / "encoder_layer.onnx");
  ASSERT_TRUE(imported) << imported.error();
  const Graph& graph = imported->graph;
  ASSERT_EQ(graph.outputs.size(), 1U);
  std::size_t gelus = 0;
  for (const Op& op : graph.ops) gelus += op.kind.tag() == OpKindTag::Gelu ? 1 : 0;
  EXPECT_EQ(gelus, 1U);

  const EncoderConfig config{.sequence = 16, .hidden = 64, .heads = 4, .feed_forward = 128};
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 29) - 9.0F) / 16.0F;
  std::map<TensorId, std::vector<float>> values = imported->weights;
  values[TensorId{0}] = input;
  ASSERT_EQ(graph.tensors[0].name, "input");
  const auto evaluated = reference::evaluate(graph, values);
  ASSERT_TRUE(evaluated) << evaluated.error();
  const auto expected = encoder_reference(config, input, *EncoderWeights::deterministic(config));
  ASSERT_TRUE(expected);
  const std::vector<float>& output = (*evaluated)[graph.outputs[0].value];
  ASSERT_EQ(output.size(), expected->size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(output[i]), std::bit_cast<std::uint32_t>((*expected)[i])) << i;
  }
}

}  // namespace
}  // namespace ovu
