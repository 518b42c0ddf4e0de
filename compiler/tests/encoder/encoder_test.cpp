/*
 * Tests the encoder graph builder, the deterministic weight generator and the host reference with
 * its helper routines. Cases cover the default layer's tensors and operations, rejected
 * dimensions, and the exact weight formula. They also check the memory, work and operand-size
 * limits that make the reference refuse input before allocating or computing. Several cases pick
 * dimensions whose 64-bit products wrap to 0, checking that the wrap is caught rather than matched
 * against an empty list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "ovu/encoder/encoder.hpp"
#include "ovu/encoder/reference.hpp"

namespace ovu {
namespace {

// The default layer has 22 tensors named in id order: the input and six weights first, then each
// operation's output. Tensor 21 is the only graph output.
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
  // Hidden 64 does not divide into 3 heads; a zero sequence, hidden size or head count is each
  // rejected with the same error.
  for (const EncoderConfig& config : {EncoderConfig{.hidden = 64, .heads = 3}, EncoderConfig{.sequence = 0},
                                      EncoderConfig{.hidden = 0}, EncoderConfig{.heads = 0}}) {
    const auto graph = encoder_graph(config);
    ASSERT_FALSE(graph.has_value()) << config;
    EXPECT_EQ(graph.error(), CompileError::graph("invalid encoder dimensions"));
  }
}

// Feed-forward 0 passes the dimension check, so the graph builds and only validation rejects the
// empty w1.
TEST(EncoderGraph, ZeroFeedForwardBuildsAGraphThatFailsValidationOnW1) {
  const auto graph = encoder_graph(EncoderConfig{.feed_forward = 0});
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->validate().error(), CompileError::graph("invalid tensor w1"));
}

// With hidden 8, wq is 8 x 8 with seed 1, and element i is ((17i + 31) % 101 - 50) / sqrt(400).
// For example, i = 0 gives -19 / 20 = -0.95 and i = 3 gives 32 / 20 = 1.6.
TEST(EncoderWeightsTest, DeterministicValuesFollowTheFormula) {
  const auto w = EncoderWeights::deterministic(EncoderConfig{.hidden = 8});
  ASSERT_TRUE(w.has_value()) << w.error();
  ASSERT_GE(w->wq.size(), 4U);
  EXPECT_EQ(w->wq[0], -0.95F);
  EXPECT_EQ(w->wq[1], -0.1F);
  EXPECT_EQ(w->wq[2], 0.75F);
  EXPECT_EQ(w->wq[3], 1.6F);
  EXPECT_EQ(w->w1.size(), 8U * 256U);
  EXPECT_EQ(w->w2.size(), 256U * 8U);
  // Two generations with the same configuration must give equal weights.
  EXPECT_EQ(*w, *EncoderWeights::deterministic(EncoderConfig{.hidden = 8}));
  // Every value against the formula, past several cycles of the modulus and for each seed.
  const std::vector<const std::vector<float>*> matrices = {&w->wq, &w->wk, &w->wv, &w->wo, &w->w1, &w->w2};
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const std::vector<float>& m = *matrices[seed - 1];
    // rows is the matrix's row count: the hidden size 8 for wq, wk, wv, wo and w1, and the default
    // feed-forward width 256 for w2 (seed 6).
    const float rows = seed == 6 ? 256.0F : 8.0F;
    for (std::uint64_t i = 0; i < m.size(); ++i) {
      // The expectation repeats the formula in the same float operations and order, so exact
      // equality is required.
      const float expected = (static_cast<float>((17 * i + 31 * seed) % 101) - 50.0F) / std::sqrt(50.0F * rows);
      ASSERT_EQ(m[i], expected) << "seed " << seed << " index " << i;
    }
  }
}

TEST(EncoderWeightsTest, SizesBeyondTheHostLimitAreRefusedNotWrappedOrThrown) {
  constexpr std::uint64_t WIDE = 1ULL << 32;
  for (const EncoderConfig& config : {
           EncoderConfig{.hidden = 3ULL << 30},                    // 9 x 2^60 leaves 64 bits
           EncoderConfig{.hidden = WIDE, .feed_forward = WIDE},    // every product wraps to 0
           EncoderConfig{.hidden = 1ULL << 15, .feed_forward = 1},  // 4 x 2^30 floats: 16 GiB
           EncoderConfig{.hidden = 1, .feed_forward = 1ULL << 31},  // 2 x 2^31 floats: 16 GiB
       }) {
    // Each configuration is refused with the same message, whether its sizes wrap in 64 bits or
    // merely exceed 4 GiB.
    const auto weights = EncoderWeights::deterministic(config);
    ASSERT_FALSE(weights.has_value()) << config;
    EXPECT_EQ(weights.error(), CompileError::graph("encoder weights exceed the 4 GiB host memory limit"));
  }
}

// Sequence 4 by hidden 8 needs 32 input floats. 31 inputs, a w2 one float short, and 3 heads that
// do not divide hidden 8 are each refused with their own message.
TEST(EncoderReference, RejectsWrongInputAndWeightSizes) {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  const EncoderWeights weights = *EncoderWeights::deterministic(config);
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
  // Sequence 0 makes the empty input the right size, so the wrapped hidden x feed-forward product
  // of w1 is what fails, as a weight mismatch.
  EXPECT_EQ(encoder_reference(EncoderConfig{.sequence = 0, .hidden = WIDE, .heads = 1, .feed_forward = WIDE}, {}, none).error(),
            CompileError::graph("encoder weight size mismatch"));
}

TEST(EncoderReference, LayersBeyondTheHostLimitsAreRefusedBeforeAnyWork) {
  // 2^12 tokens by a feed-forward width of 2^20: the S x F activations alone are 16 GiB.
  const EncoderConfig wide{.sequence = 1ULL << 12, .hidden = 8, .heads = 1, .feed_forward = 1ULL << 20};
  const auto wide_weights = EncoderWeights::deterministic(wide);
  ASSERT_TRUE(wide_weights.has_value()) << wide_weights.error();
  // The weights fit within the limit, so the refusal comes from the activation size, before any
  // layer is computed.
  EXPECT_EQ(encoder_reference(wide, std::vector<float>(wide.sequence * wide.hidden), *wide_weights).error(),
            CompileError::graph("encoder reference exceeds the 4 GiB host memory limit"));
  // 2^22 tokens of width 1: small activations, but 2^44 attention scores.
  const EncoderConfig tall{.sequence = 1ULL << 22, .hidden = 1, .heads = 1, .feed_forward = 1};
  EXPECT_EQ(encoder_reference(tall, std::vector<float>(tall.sequence), *EncoderWeights::deterministic(tall)).error(),
            CompileError::graph("encoder reference exceeds the host work limit of 2^42 multiply-adds"));
}

// With no tokens, the reference returns an empty output rather than an error.
TEST(EncoderReference, EmptySequenceGivesAnEmptyOutput) {
  const EncoderConfig config{.sequence = 0, .hidden = 8, .heads = 2, .feed_forward = 16};
  const auto output = encoder_reference(config, {}, *EncoderWeights::deterministic(config));
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_TRUE(output->empty());
}

TEST(ReferenceHelpers, DataOfTheWrongLengthIsRefusedAndNotRead) {
  // Operand lengths must equal the stated extents: a 2 x 2 by 2 x 2 product needs exactly 4 and 4
  // floats.
  EXPECT_EQ(reference::matmul({1, 2, 3}, {5, 6, 7, 8}, 2, 2, 2).error(),
            CompileError::graph("matmul operand size mismatch"));
  EXPECT_EQ(reference::matmul({1, 2, 3, 4}, {5, 6, 7}, 2, 2, 2).error(),
            CompileError::graph("matmul operand size mismatch"));
  EXPECT_EQ(reference::layer_norm({1, 2, 3}, 2, 2, 1e-5F).error(),
            CompileError::graph("layer norm input size mismatch"));
  std::vector<float> values = {1, 2, 3};
  EXPECT_EQ(reference::softmax_rows(values, 2, 2).error(), CompileError::graph("softmax input size mismatch"));
  // The refused softmax leaves its input untouched, showing the size check comes before any write.
  EXPECT_EQ(values, (std::vector<float>{1, 2, 3}));
}

TEST(ReferenceHelpers, ZeroExtentsNeitherHangNorAllocateByTheOtherExtent) {
  // ALL is 2^64 - 1 and WIDE is 2^32, so the products rows x columns in the loop are 2^64
  // (wrapping to 0), 2^40 and 2^64 - 1.
  constexpr std::uint64_t ALL = ~0ULL;
  constexpr std::uint64_t WIDE = 1ULL << 32;
  const std::vector<float> none;
  // rows x 0 times 0 x columns is rows x columns zeros: fine when small, refused when huge.
  EXPECT_EQ(reference::matmul(none, none, 3, 0, 2), (std::vector<float>(6, 0.0F)));
  using Extents = std::pair<std::uint64_t, std::uint64_t>;
  for (const auto& [rows, columns] : {Extents{WIDE, WIDE}, Extents{1ULL << 20, 1ULL << 20}, Extents{ALL, 1}}) {
    // A zero inner extent still leaves a rows x columns output, so each pair must be refused by
    // its output size and not allocated.
    EXPECT_EQ(reference::matmul(none, none, rows, 0, columns).error(),
              CompileError::graph("matmul output exceeds the 4 GiB host memory limit"))
        << rows << " x " << columns;
  }
  // An output with no elements is empty however large the other extent.
  EXPECT_EQ(reference::matmul(none, none, ALL, 0, 0), none);
  EXPECT_EQ(reference::matmul(none, none, 0, 0, ALL), none);
  EXPECT_EQ(reference::layer_norm(none, ALL, 0, 1e-5F), none);
  EXPECT_EQ(reference::layer_norm(none, 0, ALL, 1e-5F), none);
  std::vector<float> values;
  // Softmax over zero rows or zero-wide rows succeeds without touching anything, whatever the
  // other extent.
  EXPECT_TRUE(reference::softmax_rows(values, ALL, 0).has_value());
  EXPECT_TRUE(reference::softmax_rows(values, 0, ALL).has_value());
}

TEST(ReferenceHelpers, OutputsFarLargerThanTheOperandsAreRefused) {
  // A 2^16 column times a 2^16 row is 2^32 floats (16 GiB) from 512 KiB of operands.
  const std::vector<float> column(1U << 16, 1.0F);
  EXPECT_EQ(reference::matmul(column, column, 1U << 16, 1, 1U << 16).error(),
            CompileError::graph("matmul output exceeds the 4 GiB host memory limit"));
}

TEST(ReferenceHelpers, LayerNormOfConstantRowIsZero) {
  // A constant row has zero variance and the epsilon keeps the division finite, so each centred
  // value of 0 stays exactly 0.
  const auto out = reference::layer_norm({2.5F, 2.5F, 2.5F, 2.5F}, 1, 4, 1e-5F);
  EXPECT_EQ(out, (std::vector<float>{0.0F, 0.0F, 0.0F, 0.0F}));
}

TEST(ReferenceHelpers, SoftmaxOfEqualRowIsUniformAndNegativeInfinityIsZero) {
  // Two rows of three values: the first row is 3, 3, 3, and the second is 3, 1 and negative
  // infinity.
  std::vector<float> values = {3.0F, 3.0F, 3.0F, 3.0F, 1.0F, -std::numeric_limits<float>::infinity()};
  ASSERT_TRUE(reference::softmax_rows(values, 2, 3).has_value());
  // Equal entries normalise to exactly 1/3 each; exp of negative infinity is 0, so the other two
  // entries of row 2 sum to 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(values[i], 1.0F / 3.0F);
  EXPECT_EQ(values[5], 0.0F);
  EXPECT_FLOAT_EQ(values[3] + values[4], 1.0F);
}

TEST(ReferenceHelpers, GeluAndMatmul) {
  // gelu(0) is exactly 0; gelu(1) must lie within 1e-6 of 0.8411920.
  EXPECT_EQ(reference::gelu(0.0F), 0.0F);
  EXPECT_NEAR(reference::gelu(1.0F), 0.8411920F, 1e-6F);
  // [1 2; 3 4] x [5 6; 7 8] = [19 22; 43 50]
  EXPECT_EQ(reference::matmul({1, 2, 3, 4}, {5, 6, 7, 8}, 2, 2, 2), (std::vector<float>{19, 22, 43, 50}));
}

}  // namespace
}  // namespace ovu
