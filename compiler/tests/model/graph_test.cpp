/*
 * Tests the Graph builders and validate. Each builder checks its operands and the shape first. On
 * success it appends an op and its output tensor; on failure it returns a graph error prefixed
 * with the new tensor's name and leaves the graph equal to a copy taken before. validate reports
 * the first structural fault it finds in a graph edited by hand. elements multiplies extents and
 * saturates.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ovu/graph.hpp"

namespace ovu {
namespace {

// A success is mapped to "<ok>", so a call that is wrongly accepted fails the comparison with
// readable text.
std::string error_text(const Result<TensorId>& result) {
  return result.has_value() ? std::string("<ok>") : result.error().text();
}

TEST(GraphBuilders, MatmulShapeMismatchNamesBothShapesAndLeavesGraphUnchanged) {
  Graph g;
  const TensorId a = g.input("a", {4, 8});
  const TensorId b = g.input("b", {6, 8});
  const Graph before = g;
  // The inner extents differ, 8 against 6.
  const auto result = g.matmul("q", a, b);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("q: incompatible matmul [4, 8] x [6, 8]"));
  EXPECT_EQ(g, before);
}

TEST(GraphBuilders, RankThreeMatmulOperandFailsEvenWhenInnerExtentsAgree) {
  Graph g;
  const TensorId a = g.input("a", {2, 4, 8});
  const TensorId b = g.input("b", {8, 3});
  // A rank-3 operand is refused even though its inner extent 8 matches b's 8.
  EXPECT_EQ(error_text(g.matmul("m", a, b)), "m: incompatible matmul [2, 4, 8] x [8, 3]");
}

TEST(GraphBuilders, AddRequiresIdenticalShapes) {
  Graph g;
  const TensorId a = g.input("a", {2, 3});
  const TensorId b = g.input("b", {3, 2});
  const TensorId c = g.input("c", {2, 3});
  // [2, 3] and [3, 2] have the same element count, but add wants the same shape.
  EXPECT_EQ(error_text(g.add("sum", a, b)), "sum: binary shapes differ");
  const auto sum = g.add("sum", a, c);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(g.tensors[sum->value].shape, (std::vector<std::uint64_t>{2, 3}));
  // The first op gets OpId 0, and its inputs are kept in argument order.
  EXPECT_EQ(g.tensors[sum->value].producer, OpId{0});
  EXPECT_EQ(g.ops[0].inputs, (std::vector<TensorId>{a, c}));
}

TEST(GraphBuilders, TransposePermutesExtentsAndRejectsBadPermutations) {
  Graph g;
  const TensorId t = g.input("t", {2, 3, 5});
  // Output extent i is input extent perm[i], so {2, 3, 5} becomes {5, 2, 3}.
  const auto good = g.transpose("tr", t, {2, 0, 1});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(g.tensors[good->value].shape, (std::vector<std::uint64_t>{5, 2, 3}));
  // A repeated index, a wrong length and an index not below the rank are all refused, and no
  // tensor is added.
  for (const auto& bad : std::vector<std::vector<std::uint64_t>>{{0, 0, 1}, {0, 1}, {0, 1, 3}}) {
    const std::size_t tensors = g.tensors.size();
    EXPECT_EQ(error_text(g.transpose("tr", t, bad)), "tr: invalid transpose permutation");
    EXPECT_EQ(g.tensors.size(), tensors);
  }
}

TEST(GraphBuilders, SoftmaxAxisMustBeBelowRank) {
  Graph g;
  const TensorId t = g.input("t", {4, 6});
  // The rank is 2, so only axes 0 and 1 are accepted.
  EXPECT_EQ(error_text(g.softmax("s", t, 2)), "s: softmax axis out of range");
  const auto ok = g.softmax("s", t, 1);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(g.tensors[ok->value].shape, (std::vector<std::uint64_t>{4, 6}));
}

TEST(GraphBuilders, OperationOutputCarriesNameKindAndProducer) {
  Graph g;
  g.input("x", {3});
  // The first input gets id 0, so TensorId{0} names x.
  const auto y = g.gelu("act", TensorId{0});
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, TensorId{1});
  const Tensor& out = g.tensors[1];
  EXPECT_EQ(out.name, "act");
  EXPECT_EQ(out.kind, TensorKind::Intermediate);
  EXPECT_EQ(out.producer, OpId{0});
  EXPECT_EQ(g.ops[0].kind, OpKind(OpKind::Gelu{}));
  EXPECT_EQ(g.ops[0].output, TensorId{1});
}

TEST(GraphBuilders, UnknownOperandIsReportedAndLeavesGraphUnchanged) {
  Graph g;
  const TensorId a = g.input("a", {2, 2});
  const TensorId missing{7};
  const Graph before = g;
  // Only tensor 0 exists, and every builder checks its operands, the generic op included.
  EXPECT_EQ(error_text(g.matmul("m", a, missing)), "m: unknown input");
  EXPECT_EQ(error_text(g.add("s", missing, a)), "s: unknown input");
  EXPECT_EQ(error_text(g.transpose("t", missing, {1, 0})), "t: unknown input");
  EXPECT_EQ(error_text(g.layer_norm("n", missing, 1e-5F)), "n: unknown input");
  EXPECT_EQ(error_text(g.softmax("x", missing, 0)), "x: unknown input");
  EXPECT_EQ(error_text(g.gelu("g", missing)), "g: unknown input");
  EXPECT_EQ(error_text(g.op("o", OpKind::Mul{}, {a, missing}, {2, 2})), "o: unknown input");
  EXPECT_EQ(g, before);
}

TEST(GraphBuilders, LayerNormEpsilonMustBeFiniteAndNotNegative) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {nan, inf, -inf, -1e-5F}) {
    Graph g;
    const TensorId a = g.input("a", {2, 2});
    const Graph before = g;
    EXPECT_EQ(error_text(g.layer_norm("n", a, bad)), "n: layer norm epsilon must be finite and not negative") << bad;
    EXPECT_EQ(g, before);
  }
  // -0.0 compares equal to zero, not below it, so it passes the not-negative check.
  for (const float good : {0.0F, -0.0F, 1e-5F, std::numeric_limits<float>::max()}) {
    Graph g;
    const TensorId a = g.input("a", {2, 2});
    ASSERT_TRUE(g.layer_norm("n", a, good).has_value()) << good;
    const Graph copy = g;
    EXPECT_EQ(copy, g);
  }
  // A hand-built operation with a NaN epsilon is refused by validate (and so by compile).
  Graph g;
  const TensorId a = g.input("a", {2, 2});
  const auto n = g.layer_norm("n", a, 1e-5F);
  ASSERT_TRUE(n.has_value());
  g.mark_output(*n);
  // Writing the kind directly skips the builder's check, and only validate catches it.
  g.ops[0].kind = OpKind::LayerNorm{nan};
  EXPECT_EQ(g.validate(), std::unexpected(CompileError::graph("n: layer norm epsilon must be finite and not negative")));
}

TEST(GraphBuilders, MarkOutputTwiceListsTensorTwice) {
  Graph g;
  const TensorId a = g.input("a", {1});
  g.mark_output(a);
  g.mark_output(a);
  // Outputs keep duplicates, and the tensor's kind becomes Output.
  EXPECT_EQ(g.outputs, (std::vector<TensorId>{a, a}));
  EXPECT_EQ(g.tensors[0].kind, TensorKind::Output);
}

TEST(GraphValidate, ReportsTheFirstStructuralFault) {
  struct Case {
    std::string name;
    std::function<void(Graph&)> damage;
    std::string message;
  };
  // Each case breaks one part of a valid graph: input a, then act = gelu(a) marked as output. Op
  // faults are reported under the name of the op's output tensor, act. Clearing act's producer is
  // reported as a fault of that op.
  const std::vector<Case> cases = {
      {"no outputs", [](Graph& g) { g.outputs.clear(); }, "graph has no outputs"},
      {"empty shape", [](Graph& g) { g.tensors[0].shape.clear(); }, "invalid tensor a"},
      {"zero extent", [](Graph& g) { g.tensors[0].shape = {3, 0}; }, "invalid tensor a"},
      {"tensor id", [](Graph& g) { g.tensors[1].id = TensorId{5}; }, "invalid tensor act"},
      {"op input", [](Graph& g) { g.ops[0].inputs = {TensorId{9}}; }, "invalid op act"},
      {"op output", [](Graph& g) { g.ops[0].output = TensorId{9}; }, "invalid op act"},
      {"producer", [](Graph& g) { g.tensors[1].producer.reset(); }, "invalid op act"},
      {"output id", [](Graph& g) { g.mark_output(TensorId{42}); }, "output 42 names no tensor"},
  };
  for (const auto& c : cases) {
    Graph g;
    const TensorId a = g.input("a", {2, 3});
    const auto act = g.gelu("act", a);
    ASSERT_TRUE(act.has_value());
    g.mark_output(*act);
    // The graph is valid before the damage, so any failure comes from the damage alone.
    ASSERT_TRUE(g.validate().has_value());
    c.damage(g);
    const Status status = g.validate();
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error(), CompileError::graph(c.message)) << c.name;
  }
}

TEST(GraphModel, ElementsIsProductOfExtentsAndSaturates) {
  // An empty shape has a product of 1.
  EXPECT_EQ((Tensor{.shape = {}}).elements(), 1U);
  EXPECT_EQ((Tensor{.shape = {4, 8}}).elements(), 32U);
  // 2^40 × 2^40 = 2^80 does not fit in 64 bits, so the product saturates to the largest value.
  EXPECT_EQ((Tensor{.shape = {1ULL << 40, 1ULL << 40}}).elements(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace ovu
