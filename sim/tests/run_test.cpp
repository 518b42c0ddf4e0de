// Running lowered programs: exchange words executed (relays included) and refused when they do
// not execute, kernels without a model, and compiled graph schedules whose tiles lack operands.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/sim/run.hpp"
#include "ovu/testing/exchange_schedule.hpp"

namespace ovu::sim {
namespace {

constexpr std::uint32_t HOME = 0x62000;     // where exchange_schedule keeps sources
constexpr std::uint32_t STAGING = 0x52000;  // and receives them

// Built once on first call and shared by every test, so lowering and running always see the same
// topology object.
const exchange::Topology& topology() {
  static const exchange::Topology t = exchange::Topology::k770();
  return t;
}

// Keeps a schedule next to the per-tile programs lowered from it, since run needs both and tests
// edit the programs before running.
struct Lowered {
  Schedule schedule;
  std::vector<LoweredTileProgram> programs;
};

// A lowering failure is recorded as a non-fatal failure with its error, and an empty program list
// is returned so the test can continue and report more.
Lowered lower(Schedule schedule) {
  auto programs = schedule.lower_tile_programs(topology());
  EXPECT_TRUE(programs.has_value()) << programs.error();
  return {std::move(schedule), programs.value_or(std::vector<LoweredTileProgram>{})};
}

Card fresh_card(std::uint16_t tiles) { return std::move(*Card::create(tiles)); }

// Replaces the words of the tile's first exchange step by what `edit` makes of them.
void edit_row(Lowered& l, std::uint16_t tile, const std::function<void(std::vector<std::uint32_t>&)>& edit) {
  // Steps are searched in program order, so only the first exchange step is edited and any later
  // one keeps its words.
  for (LoweredTileStep& step : l.programs[tile].steps) {
    if (const auto* exchange = step.exchange()) {
      std::vector<std::uint32_t> words = exchange->row.to_vector();
      edit(words);
      // The step is rebuilt from the edited words with its original phase and epoch, so only the
      // row changes.
      step = LoweredTileStep::Exchange{exchange->phase, exchange->epoch, words};
      return;
    }
  }
  // Reached only when the tile's program has no exchange step; the test fails but the caller goes
  // on.
  ADD_FAILURE() << "tile " << tile << " has no exchange step";
}

// Replaces the whole row with IDLE_EXCHANGE_ROW, so the word count becomes that row's length.
void make_idle(std::vector<std::uint32_t>& words) { words.assign(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end()); }

void write_word(Card& card, std::uint16_t tile, std::uint32_t address, std::uint32_t value) {
  // An ASSERT here returns from this helper only; the calling test keeps running after a failed
  // write.
  ASSERT_TRUE(card.write(tile, address, std::as_bytes(std::span(&value, 1))).has_value());
}

std::uint32_t read_word(const Card& card, std::uint16_t tile, std::uint32_t address) {
  std::uint32_t value = 0;
  // A failed read is recorded and the returned word stays 0.
  EXPECT_TRUE(card.read(tile, address, std::as_writable_bytes(std::span(&value, 1))).has_value());
  return value;
}

// Tensor 0 lives on tile 0 alone; tile 0 sends it to tiles 1 and 2, and tile 1 relays what it
// receives to tile 5 in the same phase.
Schedule relay_schedule() {
  // Sixteen tiles, though only tiles 0, 1, 2 and 5 hold tensor 0.
  Schedule s;
  s.tile_count = 16;
  s.allocations.push_back(Allocation{.tensor = TensorId{0}, .tile = 0, .address = HOME, .size = 256, .live_from = 0,
                                     .live_until = RESIDENT, .kind = AllocationKind::home()});
  // Each receiver, the relaying tile 1 included, gets a 256-byte staging buffer live for phase 0
  // only (live_until 1).
  for (const std::uint16_t tile : {1, 2, 5}) {
    s.allocations.push_back(Allocation{.tensor = TensorId{0}, .tile = tile, .address = STAGING, .size = 256,
                                       .live_from = 0, .live_until = 1, .kind = AllocationKind::exchange_staging(0)});
  }
  // All three transfers share one phase, so tile 5 must be sent bytes that tile 1 is receiving
  // within that same phase.
  s.phases.emplace_back(Phase::Exchange{{{0, 1, TensorId{0}, 256}, {0, 2, TensorId{0}, 256}, {1, 5, TensorId{0}, 256}}});
  return s;
}

TEST(Run, multicast_and_relay_deliver_the_sent_bytes) {
  Lowered l = lower(relay_schedule());
  Card card = fresh_card(16);
  // Fills the 256-byte source with 64 distinct words: the word at HOME + 4i holds 0xA0000000 + i,
  // so the last one, at offset 252, holds 0xA000003F.
  for (std::uint32_t i = 0; i < 64; ++i) write_word(card, 0, HOME + 4 * i, 0xA0000000U + i);
  const Result<RunReport> report = run(card, l.schedule, l.programs, topology());
  ASSERT_TRUE(report.has_value()) << report.error();
  // Checks both ends of each 256-byte copy, tile 5's relayed copy included.
  for (const std::uint16_t tile : {1, 2, 5}) {
    EXPECT_EQ(read_word(card, tile, STAGING), 0xA0000000U) << tile;
    EXPECT_EQ(read_word(card, tile, STAGING + 252), 0xA000003FU) << tile;
  }
  ASSERT_EQ(report->phases.size(), 1U);
  EXPECT_TRUE(report->phases[0].exchange);
  // The payload counts every transfer, the relayed one too: 3 × 256 = 768 bytes.
  EXPECT_EQ(report->phases[0].payload_bytes, 3U * 256);
  EXPECT_GT(report->phases[0].cycles, 0U);
  // With a single phase the total equals that phase's cycles.
  EXPECT_EQ(report->total_cycles, report->phases[0].cycles);
}

TEST(Run, exchange_words_that_do_not_execute_are_refused_with_their_place) {
  struct Case {
    const char* name;
    void (*mutate)(Lowered&);
    const char* expected;
  };
  // Each case breaks one side of the single 256-byte (64-word) transfer from tile 0 to tile 1.
  const Case cases[] = {
      {"the sender is idle",
       [](Lowered& l) { edit_row(l, 0, make_idle); },
       "receive of 64 words from tile 0: nothing arrives"},
      {"the receiver is idle",
       [](Lowered& l) { edit_row(l, 1, make_idle); },
       "send of 64 words reaches no listening tile"},
      {"the send reads past the end of SRAM",
       [](Lowered& l) {
         edit_row(l, 0, [](std::vector<std::uint32_t>& words) {
           for (std::uint32_t& w : words) {
             // In words whose top five bits match 0x78000000, bits 3 to 20 are replaced by 0xE7F80
             // / 4 = 0x39FE0, which the expected message reports as a send at 0xe7f80.
             if ((w & 0xF8000000U) == 0x78000000U) w = (w & ~(0x3FFFFU << 3U)) | ((0xE7F80U / 4) << 3U);
           }
         });
       },
       "send of 64 words at 0xe7f80 runs outside tile SRAM"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh schedule and card, so one case's edit cannot carry over into the
    // next.
    Lowered l = lower(testing::exchange_schedule({{0, 1, TensorId{0}, 256}}));
    c.mutate(l);
    Card card = fresh_card(16);
    const Result<RunReport> report = run(card, l.schedule, l.programs, topology());
    ASSERT_FALSE(report.has_value()) << c.name;
    EXPECT_EQ(report.error().kind, SimErrorKind::Exchange) << c.name;
    // The cycle number between prefix and suffix is not pinned, so only the two ends of the
    // message are compared.
    EXPECT_TRUE(report.error().message.starts_with("phase 0, epoch 0, cycle ")) << report.error();
    EXPECT_TRUE(report.error().message.ends_with(c.expected)) << c.name << ": " << report.error();
  }
}

// One compute phase on tile 1 of two: `operation` with output and both inputs tensor 0, 64 bytes
// at `address`.
Schedule one_command(const std::string& operation, std::uint32_t address, std::vector<std::uint32_t> arguments,
                     std::vector<std::uint64_t> shape) {
  Schedule schedule;
  // Two tiles, but the only command is on tile 1, so tile 0 has no command in the phase; a later
  // test relies on this.
  schedule.tile_count = 2;
  schedule.allocations.push_back(Allocation{.tensor = TensorId{0}, .tile = 1, .address = address, .size = 64,
                                            .live_from = 0, .live_until = RESIDENT, .kind = AllocationKind::home()});
  // Output and both inputs are the same tensor, so the kernel reads and writes the same 64 bytes.
  schedule.phases.emplace_back(Phase::Compute{
      OpId{0}, {KernelCommand{.tile = 1, .output = TensorId{0}, .inputs = {TensorId{0}, TensorId{0}},
                              .arguments = std::move(arguments),
                              .specialization = {.operation = operation, .shape = std::move(shape), .worker_count = 6}}}});
  return schedule;
}

TEST(Run, kernels_that_cannot_run_are_refused_naming_tile_phase_and_kernel) {
  struct Case {
    Schedule schedule;
    const char* expected;
  };
  // Each schedule fails one check: an unknown operation, an operand at 0xe7fe0 whose 64 bytes end
  // at 0xe8020, wrong arguments, wrong shape rank, an odd element count (3 × 5 = 15), missing
  // metadata, or zeroed input.
  const Case cases[] = {
      {one_command("fancy_kernel", 0xa0000, {}, {}), "phase 0, tile 1: kernel \"fancy_kernel\" has no model"},
      {one_command("copy_u64", 0xe7fe0, {8, 1, 2}, {8}),
       "phase 0, tile 1: kernel \"copy_u64\" reads 64 bytes of input 0 (tensor 0) at 0xe7fe0, outside tile SRAM"},
      {one_command("copy_u64", 0xa0000, {8, 1, 1}, {8}),
       "phase 0, tile 1: kernel \"copy_u64\" needs the arguments [8, 1, 2] for 8 units of work"},
      {one_command("gemm_f32_init_small_rows", 0xa0000, {}, {4, 8}),
       "phase 0, tile 1: kernel \"gemm_f32_init_small_rows\" needs a shape of 3 extents, has 2"},
      {one_command("layer_norm_affine_f16", 0xa0000, {4, 16, 1074}, {2, 16}),
       "phase 0, tile 1: kernel \"layer_norm_affine_f16\" needs the arguments [2, 16, epsilon_q30] for its shape"},
      {one_command("add_f16", 0xa0000, {8, 1, 2}, {3, 5}),
       "phase 0, tile 1: kernel \"add_f16\" needs an even number of elements"},
      // The scaling depends on the head dimension, which the softmax takes from its metadata.
      {one_command("attention_softmax_large_query_small_key_f16", 0xa0000, {}, {4, 3}),
       "phase 0, tile 1: kernel \"attention_softmax_large_query_small_key_f16\" needs a head dimension from 1 to "
       "65535 in its \"head_dimension\" metadata"},
      // Zeroed SRAM holds weights of no keys: nothing a softmax wrote.
      {one_command("attention_pv_init_large_rows", 0xa0000, {}, {4, 16, 16}),
       "phase 0, tile 1: kernel \"attention_pv_init_large_rows\" reads weights of 0 keys, not 1 to the block's 16 rows"},
      {one_command("attention_pack_query_f16", 0xa0000, {4, 16, 2}, {4, 16}),
       "phase 0, tile 1: kernel \"attention_pack_query_f16\" needs the arguments [4, span, offset]: whole panels "
       "covering offset + 16 columns"},
  };
  for (const Case& c : cases) {
    Lowered l = lower(c.schedule);
    Card card = fresh_card(2);
    const Result<RunReport> report = run(card, l.schedule, l.programs, topology());
    ASSERT_FALSE(report.has_value()) << c.expected;
    // Every case must fail as a Kernel error, and the whole message, tile, phase and kernel name
    // included, must match exactly.
    EXPECT_EQ(report.error().kind, SimErrorKind::Kernel);
    EXPECT_EQ(report.error().message, c.expected);
  }
}

// A compute step runs the schedule's command it names; one naming a command its tile does not
// have, or with the wrong number of input addresses, is refused before any kernel runs.
TEST(Run, compute_steps_that_do_not_fit_their_command_are_refused) {
  struct Case {
    const char* name;
    LoweredComputeCommand step;
    const char* expected;
  };
  // Steps read as phase, command index, output address and input addresses; the phase holds only
  // command 0, and copy_u64 here has two inputs.
  const Case cases[] = {
      {"past the phase's commands", {0, 1, 0xa0000, {0xa0000, 0xa0000}},
       "tile 1: step 0 runs command 1 of compute phase 0, which is not one of the tile's commands"},
      {"one input address short", {0, 0, 0xa0000, {0xa0000}}, "tile 1: step 0 has 1 input addresses for 2 inputs"},
  };
  for (const Case& c : cases) {
    Lowered l = lower(one_command("copy_u64", 0xa0000, {8, 1, 2}, {8}));
    // Overwrites tile 1's first step, its compute step, before running.
    l.programs[1].steps[0] = c.step;
    Card card = fresh_card(2);
    const Result<RunReport> report = run(card, l.schedule, l.programs, topology());
    ASSERT_FALSE(report.has_value()) << c.name;
    // These mismatches count as Program errors, a different kind from the Kernel errors of the
    // previous test.
    EXPECT_EQ(report.error().kind, SimErrorKind::Program) << c.name;
    EXPECT_EQ(report.error().message, c.expected) << c.name;
  }
  // Tile 0 running tile 1's command.
  Lowered l = lower(one_command("copy_u64", 0xa0000, {8, 1, 2}, {8}));
  // Tile 0 owns no command in this phase because one_command gives its only command to tile 1, so
  // tile 0 naming command 0 is refused.
  l.programs[0].steps[0] = LoweredComputeCommand{0, 0, 0xa0000, {0xa0000, 0xa0000}};
  Card card = fresh_card(2);
  const Result<RunReport> report = run(card, l.schedule, l.programs, topology());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message,
            "tile 0: step 0 runs command 0 of compute phase 0, which is not one of the tile's commands");
}

TEST(Run, a_compiled_encoder_reports_its_first_incomplete_operand) {
  // Default encoder config and compiler options; the card gets as many tiles as the compiled
  // schedule uses.
  const ovu::Result<Graph> graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  const ovu::Result<Schedule> schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  Lowered l = lower(*schedule);
  Card card = fresh_card(schedule->tile_count);
  const Result<RunReport> report = run(card, l.schedule, l.programs, topology());
  ASSERT_FALSE(report.has_value());
  // The refusal is of kind Incomplete. In numbers: 16384 bytes over 16 tiles is 1024 per tile, and
  // 16384 − 1024 = 15360 bytes missing.
  EXPECT_EQ(report.error().kind, SimErrorKind::Incomplete);
  // The first matmul's tile holds one 4-column share of the 64 x 64 weight it multiplies by.
  EXPECT_EQ(report.error().message,
            "phase 1, tile 0: kernel \"matmul\" reads all of tensor 1 (operand 1), but the tile holds 1024 of its "
            "16384 bytes, one share of its Columns layout over 16 tiles; 15360 bytes are missing");
}

}  // namespace
}  // namespace ovu::sim
