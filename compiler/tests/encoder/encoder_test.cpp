#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ovu/encoder/encoder.hpp"
#include "ovu/encoder/reference.hpp"

namespace ovu {
namespace {

TEST(EncoderGraph, DefaultConfigurationBuildsTheDocumentedLayer) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << graph.error();
  EXPECT_EQ(graph->tensors.size(), 22U);
  EXPECT_EQ(graph->ops.size(), 15U);
  EXPECT_EQ(graph->outputs, (std::vector<TensorId>{TensorId{21}}));
  EXPECT_TRUE(graph->validate().has_value());
  const std::vector<std::string> names = {"input", "wq", "wk", "wv", "wo", "w1", "w2", "norm1",
                                          "q", "k", "v", "k_transpose", "attention_scores",
                                          "attention_softmax", "attention_context", "attention_projection",
                                          "attention_residual", "norm2", "ffn_up", "ffn_gelu", "ffn_down",
                                          "ffn_residual"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(graph->tensors[i].name, names[i]);
  EXPECT_EQ(graph->tensors[12].shape, (std::vector<std::uint64_t>{32, 32}));
  EXPECT_EQ(graph->tensors[18].shape, (std::vector<std::uint64_t>{32, 256}));
  EXPECT_EQ(graph->tensors[6].kind, TensorKind::Weight);
  EXPECT_EQ(graph->tensors[21].kind, TensorKind::Output);
}

TEST(EncoderGraph, RejectsInvalidDimensions) {
  for (const EncoderConfig& config : {EncoderConfig{.hidden = 64, .heads = 3}, EncoderConfig{.sequence = 0},
                                      EncoderConfig{.hidden = 0}, EncoderConfig{.heads = 0}}) {
    const auto graph = encoder_graph(config);
    ASSERT_FALSE(graph.has_value()) << config;
    EXPECT_EQ(graph.error(), CompileError::graph("invalid encoder dimensions"));
  }
}

TEST(EncoderGraph, ZeroFeedForwardBuildsAGraphThatFailsValidationOnW1) {
  const auto graph = encoder_graph(EncoderConfig{.feed_forward = 0});
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->validate().error(), CompileError::graph("invalid tensor w1"));
}

TEST(EncoderWeightsTest, DeterministicValuesFollowTheFormula) {
  const EncoderWeights w = EncoderWeights::deterministic(EncoderConfig{.hidden = 8});
  ASSERT_GE(w.wq.size(), 4U);
  EXPECT_EQ(w.wq[0], -0.95F);
  EXPECT_EQ(w.wq[1], -0.1F);
  EXPECT_EQ(w.wq[2], 0.75F);
  EXPECT_EQ(w.wq[3], 1.6F);
  EXPECT_EQ(w.w1.size(), 8U * 256U);
  EXPECT_EQ(w.w2.size(), 256U * 8U);
  EXPECT_EQ(w, EncoderWeights::deterministic(EncoderConfig{.hidden = 8}));
}

TEST(EncoderReference, RejectsWrongInputAndWeightSizes) {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  EXPECT_EQ(encoder_reference(config, std::vector<float>(31), weights).error(),
            CompileError::graph("encoder input size mismatch"));
  EncoderWeights short_weights = weights;
  short_weights.w2.pop_back();
  EXPECT_EQ(encoder_reference(config, std::vector<float>(32), short_weights).error(),
            CompileError::graph("encoder weight size mismatch"));
  EncoderConfig bad_heads = config;
  bad_heads.heads = 3;
  EXPECT_EQ(encoder_reference(bad_heads, std::vector<float>(32), weights).error(),
            CompileError::graph("invalid encoder dimensions"));
}

TEST(EncoderReference, DimensionProductsThatLeave64BitsAreRejectedNotWrapped) {
  // 2^32 x 2^32 wraps to 0 in 64 bits, which an empty input or weight list would match.
  constexpr std::uint64_t WIDE = 1ULL << 32;
  const EncoderWeights none{};
  EXPECT_EQ(encoder_reference(EncoderConfig{.sequence = WIDE, .hidden = WIDE, .heads = 1}, {}, none).error(),
            CompileError::graph("encoder input size mismatch"));
  EXPECT_EQ(encoder_reference(EncoderConfig{.sequence = 0, .hidden = WIDE, .heads = 1, .feed_forward = WIDE}, {}, none).error(),
            CompileError::graph("encoder weight size mismatch"));
}

TEST(ReferenceHelpers, DataOfTheWrongLengthIsNotRead) {
  EXPECT_TRUE(reference::matmul({1, 2, 3}, {5, 6, 7, 8}, 2, 2, 2).empty());
  EXPECT_TRUE(reference::matmul({1, 2, 3, 4}, {5, 6, 7}, 2, 2, 2).empty());
  EXPECT_TRUE(reference::layer_norm({1, 2, 3}, 2, 2, 1e-5F).empty());
  std::vector<float> values = {1, 2, 3};
  reference::softmax_rows(values, 2, 2);
  EXPECT_EQ(values, (std::vector<float>{1, 2, 3}));
}

TEST(ReferenceHelpers, LayerNormOfConstantRowIsZero) {
  const auto out = reference::layer_norm({2.5F, 2.5F, 2.5F, 2.5F}, 1, 4, 1e-5F);
  EXPECT_EQ(out, (std::vector<float>{0.0F, 0.0F, 0.0F, 0.0F}));
}

TEST(ReferenceHelpers, SoftmaxOfEqualRowIsUniformAndNegativeInfinityIsZero) {
  std::vector<float> values = {3.0F, 3.0F, 3.0F, 3.0F, 1.0F, -std::numeric_limits<float>::infinity()};
  reference::softmax_rows(values, 2, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(values[i], 1.0F / 3.0F);
  EXPECT_EQ(values[5], 0.0F);
  EXPECT_FLOAT_EQ(values[3] + values[4], 1.0F);
}

TEST(ReferenceHelpers, GeluAndMatmul) {
  EXPECT_EQ(reference::gelu(0.0F), 0.0F);
  EXPECT_NEAR(reference::gelu(1.0F), 0.8411920F, 1e-6F);
  // [1 2; 3 4] x [5 6; 7 8] = [19 22; 43 50]
  EXPECT_EQ(reference::matmul({1, 2, 3, 4}, {5, 6, 7, 8}, 2, 2, 2), (std::vector<float>{19, 22, 43, 50}));
}

}  // namespace
}  // namespace ovu
