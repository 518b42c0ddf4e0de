// Evaluation of any graph on the host: each operation against its definition, the encoder layer as
// one case of it, and the errors a malformed graph or missing value gets.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "ovu/encoder/encoder.hpp"
#include "ovu/encoder/reference.hpp"

namespace ovu {
namespace {

using Values = std::map<TensorId, std::vector<float>>;

// Values cycle every 13 elements from offset in steps of step. With the defaults they run -1,
// -0.75, ... up to 2.0 and back to -1. Each is an exact binary fraction, so the products and sums
// built from them in these tests are reproducible.
std::vector<float> ramp(std::size_t size, float step = 0.25F, float offset = -1.0F) {
  std::vector<float> values(size);
  for (std::size_t i = 0; i < size; ++i) values[i] = offset + step * static_cast<float>(i % 13);
  return values;
}

// Compares bit patterns rather than float values, so +0 and -0 differ and the results must be
// bit-identical, not merely equal.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// Permutation {2, 0, 1} takes output axis 0 from input axis 2, so out[a][b][c] = in[b][c][a]. With
// input [2, 3, 4] the input strides are 12, 4 and 1, and the output [4, 2, 3] has strides 6, 3 and
// 1.
TEST(GraphEvaluation, TransposeMovesEveryElementToItsPermutedIndex) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3, 4});
  const TensorId t = *graph.transpose("t", x, {2, 0, 1});  // [4, 2, 3]
  graph.mark_output(t);
  std::vector<float> input(24);
  for (std::size_t i = 0; i < 24; ++i) input[i] = static_cast<float>(i);
  const auto values = reference::evaluate(graph, Values{{x, input}});
  ASSERT_TRUE(values) << values.error();
  const std::vector<float>& out = (*values)[t.value];
  for (std::size_t a = 0; a < 4; ++a) {
    for (std::size_t b = 0; b < 2; ++b) {
      for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(out[(a * 2 + b) * 3 + c], input[(b * 3 + c) * 4 + a]);
    }
  }
}

// Softmax along axis 0 of a [3, 2] tensor normalises each column. Column 0 is input elements 0, 2
// and 4, which the test runs through softmax_rows as one 3-wide row and compares exactly.
TEST(GraphEvaluation, SoftmaxAlongAnInnerAxisFoldsEachLineLikeARow) {
  Graph graph;
  const TensorId x = graph.input("x", {3, 2});
  const TensorId s = *graph.softmax("s", x, 0);
  graph.mark_output(s);
  const std::vector<float> input{1.0F, -2.0F, 0.5F, 4.0F, -1.0F, 0.0F};
  const auto values = reference::evaluate(graph, Values{{x, input}});
  ASSERT_TRUE(values) << values.error();
  for (std::size_t column = 0; column < 2; ++column) {
    std::vector<float> line{input[column], input[2 + column], input[4 + column]};
    ASSERT_TRUE(reference::softmax_rows(line, 1, 3));
    for (std::size_t row = 0; row < 3; ++row) EXPECT_EQ((*values)[s.value][row * 2 + column], line[row]);
  }
}

// Each row is normalised as by layer_norm, then multiplied by scale and offset by bias along the
// last axis, element i taking gamma and beta at i % 4.
TEST(GraphEvaluation, AffineLayerNormScalesThenShiftsTheNormalisedRows) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 4});
  const TensorId scale = graph.weight("scale", {4});
  const TensorId bias = graph.weight("bias", {4});
  const TensorId y = *graph.layer_norm_affine("y", x, scale, bias, 1e-5F);
  graph.mark_output(y);
  const std::vector<float> input{1.0F, 2.0F, 3.0F, 5.0F, -1.0F, 0.0F, 0.0F, 7.0F};
  const std::vector<float> gamma{1.0F, 0.5F, -2.0F, 3.0F};
  const std::vector<float> beta{0.0F, 1.0F, 0.25F, -1.0F};
  const auto values = reference::evaluate(graph, Values{{x, input}, {scale, gamma}, {bias, beta}});
  ASSERT_TRUE(values) << values.error();
  const auto normalised = reference::layer_norm(input, 2, 4, 1e-5F);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*values)[y.value][i], (*normalised)[i] * gamma[i % 4] + beta[i % 4]);
}

TEST(GraphEvaluation, BatchedMatmulMultipliesEachBatchOnItsOwn) {
  Graph graph;
  const TensorId a = graph.input("a", {2, 3, 4});
  const TensorId b = graph.input("b", {2, 4, 5});
  const TensorId c = *graph.batched_matmul("c", a, b);
  graph.mark_output(c);
  EXPECT_EQ(graph.tensors[c.value].shape, (std::vector<std::uint64_t>{2, 3, 5}));
  const std::vector<float> left = ramp(24), right = ramp(40, 0.5F, -2.0F);
  const auto values = reference::evaluate(graph, Values{{a, left}, {b, right}});
  ASSERT_TRUE(values) << values.error();
  // Batch k of a spans elements 12k to 12k + 11, of b 20k to 20k + 19, and of the [2, 3, 5] result
  // 15k to 15k + 14. Each result slice must match the 2-d matmul of its operand slices bit for
  // bit.
  for (std::size_t batch = 0; batch < 2; ++batch) {
    const std::vector<float> l(left.begin() + batch * 12, left.begin() + batch * 12 + 12);
    const std::vector<float> r(right.begin() + batch * 20, right.begin() + batch * 20 + 20);
    const auto product = *reference::matmul(l, r, 3, 4, 5);
    const std::vector<float> got((*values)[c.value].begin() + batch * 15, (*values)[c.value].begin() + batch * 15 + 15);
    EXPECT_TRUE(same_bits(got, product));
  }
  // Batch counts 2 and 3 that differ are refused, and so are 2-d operands; both messages quote the
  // operand shapes.
  EXPECT_EQ(to_string(graph.batched_matmul("d", a, graph.input("e", {3, 4, 5})).error()),
            "invalid graph: d: incompatible batched matmul [2, 3, 4] x [3, 4, 5]");
  EXPECT_EQ(to_string(graph.batched_matmul("d", graph.input("f", {3, 4}), graph.input("g", {4, 5})).error()),
            "invalid graph: d: incompatible batched matmul [3, 4] x [4, 5]");
}

// The encoder graph, operation by operation, is the reference's helpers composed in graph order.
TEST(GraphEvaluation, EncoderGraphIsTheReferenceHelpersComposed) {
  const EncoderConfig config{.sequence = 8, .hidden = 16, .heads = 2, .feed_forward = 32};
  const Graph graph = *encoder_graph(config);
  const EncoderWeights weights = *EncoderWeights::deterministic(config);
  const std::vector<float> input = ramp(8 * 16);
  const Values given{{TensorId{0}, input},      {TensorId{1}, weights.wq}, {TensorId{2}, weights.wk},
                     {TensorId{3}, weights.wv}, {TensorId{4}, weights.wo}, {TensorId{5}, weights.w1},
                     {TensorId{6}, weights.w2}};
  const auto values = reference::evaluate(graph, given);
  ASSERT_TRUE(values) << values.error();

  // s, h and f mirror the configuration, and each step uses the same helper the evaluator applies
  // in graph order, so the output must match bit for bit.
  const std::uint64_t s = 8, h = 16, f = 32;
  const auto norm1 = *reference::layer_norm(input, s, h, 1e-5F);
  const auto q = *reference::matmul(norm1, weights.wq, s, h, h);
  const auto k = *reference::matmul(norm1, weights.wk, s, h, h);
  const auto v = *reference::matmul(norm1, weights.wv, s, h, h);
  // k is transposed by hand: element (r, c) of the s x h matrix k goes to (c, r) of the h x s
  // result.
  std::vector<float> k_transpose(h * s);
  for (std::uint64_t r = 0; r < s; ++r) {
    for (std::uint64_t c = 0; c < h; ++c) k_transpose[c * s + r] = k[r * h + c];
  }
  auto scores = *reference::matmul(q, k_transpose, s, h, s);
  ASSERT_TRUE(reference::softmax_rows(scores, s, s));
  const auto context = *reference::matmul(scores, v, s, s, h);
  const auto projected = *reference::matmul(context, weights.wo, s, h, h);
  std::vector<float> residual(s * h);
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + projected[i];
  const auto norm2 = *reference::layer_norm(residual, s, h, 1e-5F);
  auto up = *reference::matmul(norm2, weights.w1, s, h, f);
  for (float& value : up) value = reference::gelu(value);
  const auto down = *reference::matmul(up, weights.w2, s, f, h);
  std::vector<float> output(s * h);
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = residual[i] + down[i];
  // Tensor 21 is the encoder graph's only output, the feed-forward residual.
  EXPECT_TRUE(same_bits((*values)[21], output));
}

// The encoder reference is one graph of the evaluator: heads are taken apart and put back with
// 0/1 selection matrices (adding exact zeros changes no bits), and with head size 4 the score
// scale 1/2 is exact, so multiplying by it equals the reference's division by sqrt(4).
TEST(GraphEvaluation, EncoderReferenceIsAGraphWithHeadsAndScaling) {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  // d is the head size, hidden 8 over 2 heads.
  const std::uint64_t s = 4, h = 8, d = 4, f = 16;
  const EncoderWeights weights = *EncoderWeights::deterministic(config);
  std::vector<float> input(s * h);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;

  Graph graph;
  Values given;
  // Declares a weight and stores its values under the new id, since evaluate needs a value for
  // every input and weight.
  const auto weight = [&](const char* name, std::vector<std::uint64_t> shape, std::vector<float> values) {
    const TensorId id = graph.weight(name, std::move(shape));
    given[id] = std::move(values);
    return id;
  };
  const TensorId x = graph.input("input", {s, h});
  given[x] = input;
  const TensorId norm1 = *graph.layer_norm("norm1", x, 1e-5F);
  const TensorId q = *graph.matmul("q", norm1, weight("wq", {h, h}, weights.wq));
  const TensorId k = *graph.matmul("k", norm1, weight("wk", {h, h}, weights.wk));
  const TensorId v = *graph.matmul("v", norm1, weight("wv", {h, h}, weights.wv));
  // Multiplying the s x s scores element-wise by this constant 0.5 matrix is the 1/sqrt(4) score
  // scaling.
  const TensorId scale = weight("scale", {s, s}, std::vector<float>(s * s, 0.5F));
  std::optional<TensorId> context;
  for (std::uint64_t head = 0; head < 2; ++head) {
    std::vector<float> select(h * d, 0.0F), place(d * h, 0.0F);
    // select is h x d with a 1 at (head*d + i, i), so q x select keeps columns head*d to head*d +
    // 3. place is d x h with a 1 at (i, head*d + i), which writes a head's context back into those
    // same columns.
    for (std::uint64_t i = 0; i < d; ++i) select[(head * d + i) * d + i] = place[i * h + head * d + i] = 1.0F;
    // Appended rather than concatenated: the optimiser warns falsely about "h" + text.
    std::string n = "h";
    n += std::to_string(head);
    const TensorId selection = weight((n + "_select").c_str(), {h, d}, select);
    const TensorId qh = *graph.matmul(n + "_q", q, selection);
    const TensorId kh = *graph.matmul(n + "_k", k, selection);
    const TensorId vh = *graph.matmul(n + "_v", v, selection);
    const TensorId kt = *graph.transpose(n + "_kt", kh, {1, 0});
    const TensorId scores = *graph.mul(n + "_scaled", *graph.matmul(n + "_scores", qh, kt), scale);
    const TensorId probabilities = *graph.softmax(n + "_softmax", scores, 1);
    const TensorId placed =
        *graph.matmul(n + "_placed", *graph.matmul(n + "_context", probabilities, vh), weight((n + "_place").c_str(), {d, h}, place));
    // The first head's placed context starts the sum and each later head is added to it. A placed
    // head is exact zero outside its own columns, so the sum equals concatenating the heads.
    context = context ? *graph.add(n + "_joined", *context, placed) : placed;
  }
  const TensorId projected = *graph.matmul("projection", *context, weight("wo", {h, h}, weights.wo));
  const TensorId residual = *graph.add("residual", x, projected);
  const TensorId norm2 = *graph.layer_norm("norm2", residual, 1e-5F);
  const TensorId up = *graph.gelu("gelu", *graph.matmul("up", norm2, weight("w1", {h, f}, weights.w1)));
  const TensorId down = *graph.matmul("down", up, weight("w2", {f, h}, weights.w2));
  const TensorId output = *graph.add("output", residual, down);
  graph.mark_output(output);

  const auto values = reference::evaluate(graph, given);
  ASSERT_TRUE(values) << values.error();
  EXPECT_TRUE(same_bits((*values)[output.value], *encoder_reference(config, input, weights)));
}

// One failing evaluation: a test label, a function that fills the graph and the given values, and
// the exact error text expected.
struct BadEvaluation {
  const char* label;
  void (*build)(Graph&, Values&);
  const char* message;
};

class GraphEvaluationErrors : public testing::TestWithParam<BadEvaluation> {};

// Each case starts from an empty graph and value map, and evaluation must fail with exactly that
// case's message.
TEST_P(GraphEvaluationErrors, NameWhatIsWrong) {
  Graph graph;
  Values values;
  GetParam().build(graph, values);
  const auto result = reference::evaluate(graph, values);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphEvaluationErrors,
    testing::Values(
        BadEvaluation{"missing", [](Graph& g, Values&) { g.mark_output(*g.gelu("y", g.input("x", {2}))); },
                      "invalid graph: no value for x"},
        BadEvaluation{"wrong_size",
                      [](Graph& g, Values& v) {
                        const TensorId x = g.input("x", {2, 3});
                        g.mark_output(*g.gelu("y", x));
                        // Five values for a [2, 3] input, which needs 6.
                        v[x] = std::vector<float>(5);
                      },
                      "invalid graph: x: 5 values for shape [2, 3]"},
        BadEvaluation{"computed",
                      [](Graph& g, Values& v) {
                        const TensorId x = g.input("x", {2});
                        const TensorId y = *g.gelu("y", x);
                        g.mark_output(y);
                        v[x] = {1.0F, 2.0F};
                        // A value supplied for y, which an operation computes, is refused even
                        // alongside a valid value for x.
                        v[y] = {1.0F, 2.0F};
                      },
                      "invalid graph: y is computed by operation y; only inputs and weights take values"},
        BadEvaluation{"mul_shapes",
                      [](Graph& g, Values& v) {
                        const TensorId a = g.input("a", {2});
                        const TensorId b = g.input("b", {3});
                        // g.op with an explicit output shape accepts these operands, so it is
                        // evaluate that finds the size mismatch.
                        g.mark_output(*g.op("m", OpKind::Mul{}, {a, b}, {2}));
                        v[a] = {1.0F, 2.0F};
                        v[b] = {1.0F, 2.0F, 3.0F};
                      },
                      "invalid graph: m: binary shapes differ"},
        BadEvaluation{"output_shape",
                      [](Graph& g, Values& v) {
                        const TensorId a = g.input("a", {2, 3});
                        // The stated output shape [2, 3] disagrees with the [3, 2] that
                        // transposing [2, 3] gives.
                        g.mark_output(*g.op("t", OpKind::Transpose{{1, 0}}, {a}, {2, 3}));
                        v[a] = std::vector<float>(6);
                      },
                      "invalid graph: t: output shape [2, 3] does not follow from its operands ([3, 2])"},
        BadEvaluation{"reshape_count",
                      [](Graph& g, Values& v) {
                        const TensorId a = g.input("a", {2, 3});
                        // Six elements cannot be reshaped to four.
                        g.mark_output(*g.op("r", OpKind::Reshape{{4}}, {a}, {4}));
                        v[a] = std::vector<float>(6);
                      },
                      "invalid graph: r: cannot reshape [2, 3] to [4]"},
        BadEvaluation{"memory",
                      [](Graph& g, Values&) { g.mark_output(*g.gelu("y", g.input("x", {1U << 20, 1U << 11}))); },
                      "invalid graph: graph evaluation exceeds the 4 GiB host memory limit"}),
    [](const testing::TestParamInfo<BadEvaluation>& info) { return std::string(info.param.label); });

// Each builder rejects a bad shape without adding an operation, so ops is still empty after the
// four failures. Reshape to [12, 0] is refused because it has 0 elements, not the 12 of [2, 6].
TEST(GraphBuilders, MulReshapeAndAffineLayerNormCheckTheirShapes) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 6});
  const TensorId row = graph.weight("row", {6});
  const TensorId other = graph.weight("other", {5});
  EXPECT_EQ(to_string(graph.mul("m", x, row).error()), "invalid graph: m: binary shapes differ");
  EXPECT_EQ(to_string(graph.reshape("r", x, {5, 2}).error()), "invalid graph: r: cannot reshape [2, 6] to [5, 2]");
  EXPECT_EQ(to_string(graph.reshape("r", x, {12, 0}).error()), "invalid graph: r: cannot reshape [2, 6] to [12, 0]");
  EXPECT_EQ(to_string(graph.layer_norm_affine("n", x, row, other, 1e-5F).error()),
            "invalid graph: n: layer norm scale and bias must be [6]");
  EXPECT_EQ(graph.ops.size(), 0U);
  const TensorId reshaped = *graph.reshape("r", x, {3, 4});
  EXPECT_EQ(graph.tensors[reshaped.value].shape, (std::vector<std::uint64_t>{3, 4}));
  // One [6] tensor may serve as both scale and bias.
  EXPECT_TRUE(graph.layer_norm_affine("n", x, row, row, 1e-5F));
}

}  // namespace
}  // namespace ovu
