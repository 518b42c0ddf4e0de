/*
 * Compiles the encoder graph of a default EncoderConfig with default options, then lowers that
 * schedule for the k770 topology, once as exchange phases and once as one program per tile. The
 * checks pin the number of exchange phases, their epochs and launches, the step count of every
 * tile and tile 0's first compute step. A second block builds exchange schedules directly from
 * transfer lists to check an epoch's slot count.
 */
#include <gtest/gtest.h>

#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/testing/exchange_schedule.hpp"

namespace ovu {
namespace {

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. On failure it
// returns an empty Schedule, so the caller's own checks fail.
Schedule default_encoder_schedule() {
  const auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  const auto schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value());
  return schedule.value_or(Schedule{});
}

TEST(EncoderLowering, EachExchangePhaseIsOneEpochWithOneLaunch) {
  const auto lowered = default_encoder_schedule().lower_exchanges(exchange::Topology::k770());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  ASSERT_EQ(lowered->size(), 2U);
  EXPECT_EQ((*lowered)[0].phase, 7U);
  EXPECT_EQ((*lowered)[1].phase, 12U);
  for (const LoweredExchangePhase& phase : *lowered) {
    ASSERT_EQ(phase.epochs.size(), 1U);
    EXPECT_EQ(phase.cost.launches, 1U);
    // With one epoch per phase, the phase cost equals that epoch's cost.
    EXPECT_EQ(phase.cost, phase.epochs[0].cost);
  }
  // Four softmax shares of 256 words go to tiles 4 to 7; norm2's shares fan out to tiles 8 to 31.
  EXPECT_EQ((*lowered)[0].epochs[0].groups.size(), 4U);
  EXPECT_EQ((*lowered)[0].cost.payload_words, 4U * 256U);
  EXPECT_EQ((*lowered)[1].epochs[0].tile_rows.size(), 32U);
}

TEST(EncoderLowering, EveryTileGetsOneStepPerComputePhaseAndExchangeEpoch) {
  const Schedule schedule = default_encoder_schedule();
  const auto programs = schedule.lower_tile_programs(exchange::Topology::k770());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  ASSERT_EQ(programs->size(), 64U);
  for (std::size_t t = 0; t < programs->size(); ++t) {
    const LoweredTileProgram& program = (*programs)[t];
    // Programs come back indexed by tile number.
    EXPECT_EQ(program.tile, t);
    EXPECT_EQ(program.steps.size(), 17U) << "tile " << t;
  }
  // Tile 0 runs layer norm first: its input is its own home share of the input tensor.
  const auto* first = (*programs)[0].steps[0].compute();
  ASSERT_NE(first, nullptr);
  // Maps the compute step back to the kernel command it came from in the schedule.
  const KernelCommand* norm = scheduled_command(schedule, *first);
  ASSERT_NE(norm, nullptr);
  EXPECT_EQ(norm->specialization.operation, "layer_norm");
  EXPECT_EQ(norm->tile, 0);
  // Layer norm takes a single input, so the step reads one address.
  ASSERT_EQ(first->input_addresses.size(), 1U);
  // Tile 63 computes nothing in phase 0 and takes no part in the first exchange.
  EXPECT_NE((*programs)[63].steps[0].idle_compute(), nullptr);
}

}  // namespace
}  // namespace ovu

namespace ovu {
namespace {

TEST(EpochSlots, CountTheTimeSlotsOfTheEpoch) {
  std::vector<Transfer> ring;
  // Ring: each of 16 tiles sends 4 words of its own tensor to the next tile, tile 15 wrapping to
  // tile 0.
  for (std::uint16_t t = 0; t < 16; ++t) ring.push_back(Transfer{t, static_cast<std::uint16_t>((t + 1) % 16), TensorId{t}, 4});
  std::vector<Transfer> all_to_all;
  // All-to-all among tiles 0 to 7: 56 transfers, each tile sending its tensor to every other tile.
  for (std::uint16_t s = 0; s < 8; ++s) {
    for (std::uint16_t d = 0; d < 8; ++d) {
      if (s != d) all_to_all.push_back(Transfer{s, d, TensorId{s}, 4});
    }
  }
  const exchange::Topology topology = exchange::Topology::k770();
  // Each pattern must lower to a single epoch with the expected slot count, 2 for the ring and 8
  // for all-to-all.
  for (const auto& [transfers, slots] : {std::pair{ring, 2U}, std::pair{all_to_all, 8U}}) {
    const auto lowered = testing::exchange_schedule(transfers).lower_exchanges(topology);
    ASSERT_TRUE(lowered.has_value()) << lowered.error();
    ASSERT_EQ(lowered->at(0).epochs.size(), 1U);
    EXPECT_EQ(lowered->at(0).epochs[0].slots, slots);
  }
}

}  // namespace
}  // namespace ovu
