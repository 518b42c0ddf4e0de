/*
 * Checks the compiler's output for the default encoder graph: layouts, phases, transfers,
 * allocations, peak SRAM, kernel commands and log events. It also covers option validation and its
 * notes, the layout and worker-count rules on small graphs, transfer validation and determinism.
 * Most tests call compile_default_encoder, whose checks are non-fatal, so a failed compile still
 * lets the test go on to use the result.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/log.hpp"

namespace ovu {
namespace {

// Checks are EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
// that return void.
Schedule compile_default_encoder() {
  const auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  auto schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value()) << schedule.error();
  return *schedule;
}

// The tile list 0..count-1, which is how a layout over the first count tiles is written; count 0
// gives an empty list.
std::vector<std::uint16_t> tiles_up_to(std::uint16_t count) {
  std::vector<std::uint16_t> tiles(count);
  for (std::uint16_t t = 0; t < count; ++t) tiles[t] = t;
  return tiles;
}

// Spot-checks 8 of the 22 layouts: each lies on tiles 0..n-1 with the listed sharding and 16-byte
// alignment.
TEST(CompileEncoder, LayoutsFollowSizeAndRole) {
  const Schedule s = compile_default_encoder();
  ASSERT_EQ(s.layouts.size(), 22U);
  struct Expect {
    std::uint64_t tensor;
    std::uint16_t tiles;
    Sharding sharding;
  };
  const std::vector<Expect> expected = {
      {0, 8, Sharding::Rows},     {1, 16, Sharding::Columns}, {5, 64, Sharding::Columns},
      {6, 64, Sharding::Columns}, {12, 4, Sharding::Rows},    {13, 4, Sharding::Rows},
      {18, 32, Sharding::Rows},   {21, 8, Sharding::Rows},
  };
  for (const auto& e : expected) {
    // Layouts are indexed by tensor id, which the next expectation confirms for each checked
    // entry.
    const Layout& layout = s.layouts[e.tensor];
    EXPECT_EQ(layout.tensor, TensorId{e.tensor});
    EXPECT_EQ(layout.tiles, tiles_up_to(e.tiles)) << e.tensor;
    EXPECT_EQ(layout.sharding, e.sharding) << e.tensor;
    EXPECT_EQ(layout.alignment, 16U);
  }
}

TEST(CompileEncoder, PhasesExchangesAllocationsAndPeak) {
  const Schedule s = compile_default_encoder();
  ASSERT_EQ(s.phases.size(), 17U);
  // Of the 17 phases, only phases 7 and 12 are exchanges; every other phase must be compute.
  for (std::size_t p = 0; p < s.phases.size(); ++p) EXPECT_EQ(s.phases[p].is_exchange(), p == 7 || p == 12) << p;

  const auto& softmax_exchange = s.phases[7].exchange()->transfers;
  ASSERT_EQ(softmax_exchange.size(), 4U);
  // Transfer i sends 1024 bytes of tensor 13 from tile i to tile 4 + i, so tiles 0..3 feed tiles
  // 4..7.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(softmax_exchange[i], (Transfer{static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(4 + i),
                                             TensorId{13}, 1024}));
  }
  const auto& norm2_exchange = s.phases[12].exchange()->transfers;
  ASSERT_EQ(norm2_exchange.size(), 24U);
  // Tensor 17 goes from its 8 source tiles round-robin to 24 destinations: transfer i is tile i %
  // 8 to tile 8 + i, e.g. transfer 9 is tile 1 to tile 17.
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(norm2_exchange[i], (Transfer{static_cast<std::uint16_t>(i % 8), static_cast<std::uint16_t>(8 + i),
                                           TensorId{17}, 1024}));
  }

  // The first 360 allocations are 1024-byte home regions. The last 28 are staging regions, one per
  // transfer of the two exchanges (4 + 24). Each lies inside the exchange window [0x50000,
  // 0x58000] and is live for exactly one phase.
  ASSERT_EQ(s.allocations.size(), 388U);
  for (std::size_t i = 0; i < 360; ++i) {
    EXPECT_TRUE(s.allocations[i].kind.is_home()) << i;
    EXPECT_EQ(s.allocations[i].size, 1024U) << i;
  }
  for (std::size_t i = 360; i < 388; ++i) {
    const Allocation& a = s.allocations[i];
    EXPECT_TRUE(a.kind.is_staging()) << i;
    EXPECT_GE(a.address, 0x50000U);
    EXPECT_LE(a.address + a.size, 0x58000U);
    EXPECT_EQ(a.live_until, a.live_from + 1);
  }
  // peak_sram entries pair a key with a byte count; the largest count must be 0xA400, i.e. 41984
  // bytes.
  const auto peak = std::ranges::max_element(s.peak_sram, {}, [](const auto& entry) { return entry.second; });
  EXPECT_EQ(peak->second, 0xA400U);
  EXPECT_EQ(s.tile_count, 64);
}

// The first layer norm is 8 commands, matching the 8 row tiles of tensor 0. Command 0 reads tensor
// 0 into tensor 7 with role body, and command 7 has role tail.
TEST(CompileEncoder, ComputeCommandsNameKernelsRolesAndWorkers) {
  const Schedule s = compile_default_encoder();
  const auto* norm1 = s.phases[0].compute();
  ASSERT_NE(norm1, nullptr);
  EXPECT_EQ(norm1->op, OpId{0});
  ASSERT_EQ(norm1->commands.size(), 8U);
  const KernelCommand& first = norm1->commands[0];
  EXPECT_EQ(first.tile, 0);
  EXPECT_EQ(first.output, TensorId{7});
  EXPECT_EQ(first.inputs, (std::vector<TensorId>{TensorId{0}}));
  EXPECT_TRUE(first.arguments.empty());
  EXPECT_EQ(first.specialization, (SpecializationKey{"layer_norm", {32, 64}, 6, "body", 16}));
  EXPECT_EQ(norm1->commands[7].specialization.role, "tail");
  const auto* context = s.phases[8].compute();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->commands[0].specialization.operation, "matmul");
}

TEST(CompileEncoder, LogsStartMemoryAndCompletion) {
  // Events are captured only while the scoped subscriber is alive; the compile must emit exactly
  // three.
  log::CapturingSubscriber capture;
  log::ScopedSubscriber scope(capture);
  compile_default_encoder();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].message, "compiling graph");
  EXPECT_EQ(events[0].level, log::Level::Info);
  // 15 operations, 22 tensors and 64 tiles are the default encoder's sizes checked in the tests
  // above.
  EXPECT_EQ(events[0].field("operations"), "15");
  EXPECT_EQ(events[0].field("tensors"), "22");
  EXPECT_EQ(events[0].field("tiles"), "64");
  EXPECT_EQ(events[1].message, "planned tile SRAM");
  EXPECT_EQ(events[1].level, log::Level::Debug);
  EXPECT_EQ(events[1].field("peak_bytes"), std::to_string(0xA400));
  EXPECT_EQ(events[2].message, "graph compilation completed");
  EXPECT_EQ(events[2].field("phases"), "17");
  EXPECT_EQ(events[2].field("allocations"), "388");
  EXPECT_EQ(events[2].target, "ovu_compiler");
}

// Each case breaks one default option. All cases yield the same error, with the broken condition
// carried in the note, which to_string leaves out of its text.
TEST(CompileOptions, InvalidOptionsAreRejectedNamingTheFailingCondition) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  struct Case {
    CompilerOptions options;
    std::string note;
  };
  // Returns default options with one change applied, so each case differs from the defaults in one
  // field.
  const auto with = [](auto change) {
    CompilerOptions options;
    change(options);
    return options;
  };
  const std::vector<Case> cases = {
      {with([](auto& o) { o.tile_count = 0; }), "the tile count is 0"},
      {with([](auto& o) { o.exchange_limit = 0x58001; }), "exchange limit 0x58001 lies past 0x58000"},
      {with([](auto& o) { o.exchange_base = 0x4F000; }), "exchange base 0x4f000 lies below 0x50000"},
      {with([](auto& o) { o.exchange_base = 0x54000, o.exchange_limit = 0x54000; }),
       "exchange base 0x54000 is not below exchange limit 0x54000"},
      {with([](auto& o) { o.data_arenas = {}; }), "there is no data arena"},
      {with([](auto& o) { o.data_arenas = {{0x60000, 0x60000}}; }), "data arena 0 [0x60000, 0x60000) is empty"},
      {with([](auto& o) { o.data_arenas = {{0x54000, 0x80000}}; }),
       "data arena 0 starts at 0x54000, below the end of the exchange window at 0x58000"},
      {with([](auto& o) { o.data_arenas = {{0x88000, 0xE0000}, {0x58000, 0x80000}}; }),
       "data arena 1 starts at 0x58000, before data arena 0 [0x88000, 0xe0000) ends"},
      {with([](auto& o) { o.data_arenas = {{0x58000, 0x70000}, {0x60000, 0x80000}}; }),
       "data arena 1 starts at 0x60000, before data arena 0 [0x58000, 0x70000) ends"},
      // Home regions would be placed past the end of tile SRAM, where the verifier finds them out of bounds.
      {with([](auto& o) { o.data_arenas = {{0x58000, 0xE8001}}; }),
       "data arena 0 ends at 0xe8001, past the end of tile SRAM at 0xe8000"},
  };
  for (const Case& c : cases) {
    const auto result = compile(*graph, c.options);
    ASSERT_FALSE(result.has_value()) << c.options;
    EXPECT_EQ(result.error(), CompileError::graph("invalid compiler options").with_note(c.note)) << c.options;
    EXPECT_EQ(to_string(result.error()), "invalid graph: invalid compiler options");
  }
  // Arenas that meet end to start and end exactly at 0xE8000 compile, so the overlap and SRAM-end
  // checks reject only strict overruns.
  CompilerOptions touching;
  touching.data_arenas = {{0x58000, 0x80000}, {0x80000, 0x88000}, {0x88000, 0xE8000}};
  EXPECT_TRUE(compile(*graph, touching).has_value());
}

// Tile count 0 is also invalid here, yet the missing output is what is reported, so the graph is
// validated before the options.
TEST(CompileOptions, GraphErrorsComeBeforeOptionErrors) {
  Graph g;
  g.input("x", {4});
  CompilerOptions options;
  options.tile_count = 0;
  EXPECT_EQ(compile(g, options).error(), CompileError::graph("graph has no outputs"));
}

// A one-element tensor yields a single tail command with one worker. worker_count gives 6 for 96
// elements but 1 for 95. choose_layout picks Heads for a 3-d shape and Replicated for a 7-element
// vector, and it spreads a 4096 x 4096 matrix over all 64 tiles.
TEST(CompileRules, SmallTensorsGetOneTailCommandAndWorkerCountsByElements) {
  Graph g;
  const TensorId x = g.input("x", {1});
  const auto y = g.gelu("y", x);
  ASSERT_TRUE(y.has_value());
  g.mark_output(*y);
  const auto s = compile(g, CompilerOptions{});
  ASSERT_TRUE(s.has_value());
  const auto& commands = s->phases.back().compute()->commands;
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(commands[0].specialization.role, "tail");
  EXPECT_EQ(commands[0].specialization.worker_count, 1);
  EXPECT_EQ(worker_count(Tensor{.shape = {96}}), 6);
  EXPECT_EQ(worker_count(Tensor{.shape = {95}}), 1);
  EXPECT_EQ(choose_layout(Tensor{.shape = {3, 4, 5}}, 64).sharding, Sharding::Heads);
  EXPECT_EQ(choose_layout(Tensor{.shape = {7}}, 64).sharding, Sharding::Replicated);
  EXPECT_EQ(choose_layout(Tensor{.shape = {4096, 4096}}, 64).tiles.size(), 64U);
}

TEST(CompileRules, ASentShareThatIsNotWholeWordsIsNamedAtCompileTime) {
  // x [257, 1] lies on 2 tiles in 514-byte shares, which the product's 5 tiles must receive.
  const auto graph_with_rows = [](std::uint64_t rows) {
    Graph g;
    const TensorId x = g.input("x", {rows, 1});
    const TensorId w = g.weight("w", {1, 4});
    const auto y = g.matmul("y", x, w);
    EXPECT_TRUE(y.has_value());
    g.mark_output(*y);
    return g;
  };
  // 257 floats are 1028 bytes; split over 2 tiles that is 514 bytes, two bytes past a whole number
  // of 4-byte words.
  EXPECT_EQ(compile(graph_with_rows(257), CompilerOptions{}),
            std::unexpected(CompileError::graph("tensor x (1028 bytes) splits into 514-byte shares over 2 tiles, "
                                                "which the exchange cannot send: shares must be whole 4-byte words")));
  // 258 rows give 516-byte shares: compiled and lowered as before.
  const auto whole = compile(graph_with_rows(258), CompilerOptions{});
  ASSERT_TRUE(whole.has_value()) << whole.error();
  // 258 rows split into 516-byte shares of 129 words each, which lowering on the card accepts.
  EXPECT_TRUE(whole->lower_tile_programs(exchange::Topology::k770()).has_value());
}

TEST(CompileRules, OperationNames) {
  EXPECT_EQ(operation_name(OpKind::MatMul{}), "matmul");
  EXPECT_EQ(operation_name(OpKind::Mul{}), "mul");
  EXPECT_EQ(operation_name(OpKind::Reshape{{2}}), "reshape");
  EXPECT_EQ(operation_name(OpKind::Transpose{{1, 0}}), "transpose");
  EXPECT_EQ(operation_name(OpKind::LayerNorm{1e-5F}), "layer_norm");
  EXPECT_EQ(operation_name(OpKind::Softmax{1}), "softmax");
  EXPECT_EQ(operation_name(OpKind::Gelu{}), "gelu");
  EXPECT_EQ(operation_name(OpKind::Add{}), "add");
}

// Validation stops at the first bad transfer in list order. A self-send or a zero-byte transfer is
// invalid, and two sends of one tensor to one destination tile conflict. One source may send to
// several tiles, and one tile may receive two tensors.
TEST(ValidateTransfers, ReportsTheFirstViolationInOrder) {
  const TensorId t{1};
  EXPECT_TRUE(validate_transfers({{0, 1, t, 4}, {0, 2, t, 4}, {1, 2, TensorId{2}, 4}}).has_value());
  EXPECT_EQ(validate_transfers({{0, 0, t, 4}}).error(), CompileError::graph("invalid exchange transfer"));
  EXPECT_EQ(validate_transfers({{0, 1, t, 0}}).error(), CompileError::graph("invalid exchange transfer"));
  // The duplicate destination in the second transfer is reported before the self-send in the
  // third.
  EXPECT_EQ(validate_transfers({{0, 1, t, 4}, {2, 1, t, 4}, {3, 3, t, 4}}).error(),
            CompileError::graph("multiple sends target one tensor region in an epoch"));
  // Moving the self-send to the front makes it the first violation found.
  EXPECT_EQ(validate_transfers({{3, 3, t, 4}, {0, 1, t, 4}, {2, 1, t, 4}}).error(),
            CompileError::graph("invalid exchange transfer"));
}

// Two compilations of the same graph and options must produce equal schedules.
TEST(CompileDeterminism, TwoCompilationsAreEqual) { EXPECT_EQ(compile_default_encoder(), compile_default_encoder()); }

}  // namespace
}  // namespace ovu
