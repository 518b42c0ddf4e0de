/*
 * Checks how a schedule is lowered into one LoweredTileProgram per tile. Each program holds one
 * step per exchange epoch and one or more steps per compute phase. Exchange steps reuse the rows
 * of the lowered exchange epochs, or the shared idle row, without copying them. Compute steps
 * carry resolved output and input addresses, taken from a staged copy where one exists and from
 * the tile's home allocation otherwise. Lowering can start from a card, which lowers the exchanges
 * first, or from exchanges lowered earlier. The tests also check errors, the step bound, logging,
 * printing, and that the thread count changes neither the programs nor the error reported.
 */
#include "ovu/lowering/tile_program.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "ovu/log.hpp"
#include "ovu/testing/exchange_schedule.hpp"
#include "ovu/testing/card.hpp"

namespace ovu {
namespace {

using testing::card;

// The same words that row_for returns for a tile without its own exchange row.
const std::vector<std::uint32_t> IDLE = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

// Only the tile, output and inputs vary, because lowering reads only those fields and the rest
// keep fixed values.
KernelCommand command(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs) {
  return KernelCommand{tile,
                       output,
                       std::move(inputs),
                       {12, 2, 0},
                       SpecializationKey{"add_f16", {32, 64}, 6, "body", 16},
                       {{"label", "sum"}}};
}

// A 64-byte home copy whose live range runs from phase 0 to RESIDENT.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address) {
  return Allocation{tensor, tile, address, 64, 0, RESIDENT, AllocationKind::home()};
}

TEST(LowerTilePrograms, EveryTileStepsThroughTheExchangeEpoch) {
  const Schedule schedule = testing::exchange_schedule({Transfer{0, 1, TensorId{0}, 64}});
  // Lowering from the card lowers the exchanges itself; the second lowering below provides the
  // epoch rows to compare against.
  const auto programs = schedule.lower_tile_programs(card());
  ASSERT_TRUE(programs) << programs.error();
  const auto lowered = schedule.lower_exchanges(card());
  ASSERT_TRUE(lowered);
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);

  ASSERT_EQ(programs->size(), 16U);
  for (std::uint16_t tile = 0; tile < 16; ++tile) {
    const LoweredTileProgram& program = (*programs)[tile];
    EXPECT_EQ(program.tile, tile);
    ASSERT_EQ(program.steps.size(), 1U) << "tile " << tile;
    const auto* step = program.steps[0].exchange();
    ASSERT_NE(step, nullptr) << "tile " << tile;
    EXPECT_EQ(step->phase, 0U);
    EXPECT_EQ(step->epoch, 0U);
    // Tiles 0 and 1 take part in the transfer and get their composed rows; tiles 2 to 15 get the
    // idle row.
    EXPECT_EQ(step->row, tile < 2 ? epoch.tile_rows.at(tile) : IDLE) << "tile " << tile;
  }
}

// A whole card's programs would otherwise repeat every epoch's rows once more.
TEST(LowerTilePrograms, ExchangeStepsShareTheEpochsRowsAndOneIdleRow) {
  const Schedule schedule = testing::exchange_schedule({Transfer{0, 1, TensorId{0}, 64}});
  const auto lowered = schedule.lower_exchanges(card());
  ASSERT_TRUE(lowered);
  const auto programs = schedule.lower_tile_programs(*lowered);
  ASSERT_TRUE(programs) << programs.error();
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  for (std::uint16_t tile = 0; tile < 16; ++tile) {
    const ProgramWords& row = (*programs)[tile].steps.at(0).exchange()->row;
    // shares_words_with checks identity rather than contents, so a tile holding a copy of the same
    // words would fail.
    EXPECT_TRUE(row.shares_words_with(tile < 2 ? epoch.tile_rows.at(tile) : idle_exchange_words())) << "tile " << tile;
  }
}

TEST(LowerTilePrograms, ComputePhasesResolveOperandsAndIdleTheOtherTiles) {
  const TensorId x{0};
  const TensorId w{1};
  const TensorId y{2};
  Schedule schedule;
  schedule.tile_count = 4;
  // Tensor x moves from tile 0 to tile 2 in phase 0, and then tiles 0 and 2 each run a command in
  // phase 1.
  schedule.phases = {Phase::Exchange{{Transfer{0, 2, x, 64}}},
                     Phase::Compute{OpId{7}, {command(0, y, {x, w}), command(2, y, {x, w})}}};
  schedule.allocations = {
      home(x, 0, 0x60000), home(w, 0, 0x61000), home(y, 0, 0x62000),
      home(w, 2, 0x61000), home(y, 2, 0x63000),
      Allocation{x, 2, 0x50040, 64, 0, 1, AllocationKind::exchange_staging(0)},
  };
  const auto programs = schedule.lower_tile_programs(card());
  ASSERT_TRUE(programs) << programs.error();
  ASSERT_EQ(programs->size(), 4U);
  // Every tile gets two steps, one exchange step and one compute step, even where it takes part in
  // neither.
  for (const LoweredTileProgram& program : *programs) {
    ASSERT_EQ(program.steps.size(), 2U) << "tile " << program.tile;
    EXPECT_NE(program.steps[0].exchange(), nullptr);
  }

  // Tile 0 reads its own x; tile 2 reads the copy staged by phase 0, and writes its own y.
  const LoweredComputeCommand expected0{1, 0, 0x62000, {0x60000, 0x61000}};
  const LoweredComputeCommand expected2{1, 1, 0x63000, {0x50040, 0x61000}};
  EXPECT_EQ((*programs)[0].steps[1], LoweredTileStep(expected0));
  EXPECT_EQ((*programs)[2].steps[1], LoweredTileStep(expected2));
  // Each invocation names the schedule's command it runs.
  EXPECT_EQ(scheduled_command(schedule, expected2), &schedule.phases[1].compute()->commands[1]);
  EXPECT_EQ(scheduled_op(schedule, expected2), OpId{7});
  // A hand-built invocation may name what the schedule lacks: an exchange phase, a phase past
  // the last, or a command past the phase's last.
  for (const auto& [phase, command] : {std::pair<std::uint64_t, std::uint32_t>{0, 0}, {2, 0}, {1, 2}}) {
    EXPECT_EQ(scheduled_command(schedule, LoweredComputeCommand{phase, command, 0, {}}), nullptr) << phase;
  }
  EXPECT_EQ(scheduled_op(schedule, LoweredComputeCommand{0, 0, 0, {}}), std::nullopt);
  for (std::uint16_t tile : {1, 3}) {
    // Tiles with no command in the phase get one idle step that names the phase's op and index.
    EXPECT_EQ((*programs)[tile].steps[1], LoweredTileStep(LoweredTileStep::IdleCompute{OpId{7}, 1})) << tile;
  }
}

TEST(LowerTilePrograms, SeveralCommandsOnOneTileKeepCommandOrder) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase::Compute{OpId{3}, {command(1, TensorId{5}, {}), command(1, TensorId{6}, {})}}};
  schedule.allocations = {home(TensorId{5}, 1, 0x60000), home(TensorId{6}, 1, 0x60100)};
  const auto programs = schedule.lower_tile_programs(card());
  ASSERT_TRUE(programs) << programs.error();
  const auto& steps = (*programs)[1].steps;
  ASSERT_EQ(steps.size(), 2U);
  // The command indices 0 and 1 keep the order in which the commands were scheduled on the tile.
  EXPECT_EQ(*steps[0].compute(), (LoweredComputeCommand{0, 0, 0x60000, {}}));
  EXPECT_EQ(*steps[1].compute(), (LoweredComputeCommand{0, 1, 0x60100, {}}));
  // Tile 0 has no command, so its only step is idle.
  EXPECT_NE((*programs)[0].steps.at(0).idle_compute(), nullptr);
}

TEST(LowerTilePrograms, ReportsCommandsItCannotPlace) {
  struct Case {
    std::string name;
    KernelCommand command;
    CompileError error;
  };
  // Tile 16 is one past the last tile (0 to 15). Tensor 9 has no home on tile 3. Tensor 4 is
  // neither staged nor at home, and it is reported as missing from home.
  const std::vector<Case> cases = {
      {"tile beyond the schedule", command(16, TensorId{0}, {}),
       CompileError::graph("compute command tile 16 exceeds tile count 16")},
      {"output without home", command(3, TensorId{9}, {}),
       CompileError::memory("missing home allocation for tensor 9 on tile 3")},
      {"input neither staged nor at home", command(3, TensorId{0}, {TensorId{4}}),
       CompileError::memory("missing home allocation for tensor 4 on tile 3")},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = 16;
    schedule.phases = {Phase::Compute{OpId{0}, {c.command}}};
    schedule.allocations = {home(TensorId{0}, 3, 0x60000)};
    const auto programs = schedule.lower_tile_programs(card());
    ASSERT_FALSE(programs) << c.name;
    EXPECT_EQ(programs.error(), c.error) << c.name;
  }
}

// Every tile's steps and the first failure of a schedule that does not lower are the same on any
// number of threads: sixteen tiles, an exchange, several commands on some tiles.
TEST(LowerTilePrograms, ThreadsChangeNeitherTheProgramsNorTheError) {
  const auto lower = [](const Schedule& schedule, unsigned threads) {
    const auto exchanges = schedule.lower_exchanges(card());
    EXPECT_TRUE(exchanges) << exchanges.error();
    // If the exchanges fail, an empty list is passed so lowering still runs; the EXPECT above has
    // already marked the failure.
    return lower_tile_programs(schedule, exchanges.value_or(std::vector<LoweredExchangePhase>{}),
                               AllocationIndex(schedule.allocations), threads);
  };
  Schedule schedule;
  schedule.tile_count = 16;
  const TensorId x{0};
  schedule.phases.emplace_back(Phase::Exchange{{Transfer{0, 9, x, 64}, Transfer{3, 14, TensorId{1}, 64}}});
  // x and tensor 1 are staged on tiles 9 and 14 at the same address; the staging buffers are on
  // different tiles, so they do not clash.
  schedule.allocations = {home(x, 0, 0x60000), home(TensorId{1}, 3, 0x60000),
                          Allocation{x, 9, 0x50040, 64, 0, 1, AllocationKind::exchange_staging(0)},
                          Allocation{TensorId{1}, 14, 0x50040, 64, 0, 1, AllocationKind::exchange_staging(0)}};
  std::vector<KernelCommand> commands;
  // Seven commands, tile 9 twice; each output is a new tensor at home at 0x61000 plus 0x100 times
  // its index, and only tile 9's commands read the staged x.
  for (std::uint16_t tile : {9, 2, 15, 9, 7, 0, 14}) {
    const TensorId output{100 + commands.size()};
    schedule.allocations.push_back(home(output, tile, 0x61000 + 0x100 * static_cast<std::uint32_t>(commands.size())));
    commands.push_back(command(tile, output, tile == 9 ? std::vector<TensorId>{x} : std::vector<TensorId>{}));
  }
  schedule.phases.emplace_back(Phase::Compute{OpId{1}, commands});
  // Phase 2 repeats commands 4 and 1 (tiles 7 and 2) under a second op.
  schedule.phases.emplace_back(Phase::Compute{OpId{2}, {commands[4], commands[1]}});

  const auto serial = lower(schedule, 1);
  ASSERT_TRUE(serial) << serial.error();
  // Each thread count must give a Result equal to the serial one, which covers every tile's steps.
  for (unsigned threads : {2U, 4U, 16U, 40U, 0U}) EXPECT_EQ(lower(schedule, threads), serial) << threads << " threads";

  // Three faults: the first in phase order (phase 1, its third command, on tile 15) is reported,
  // although the workers of tiles 0..3 and 12..15 meet others.
  Schedule faulty = schedule;
  faulty.phases[1].compute()->commands[2].output = TensorId{999};
  faulty.phases[1].compute()->commands.push_back(command(16, x, {}));
  faulty.phases[2].compute()->commands[1].inputs = {TensorId{998}};
  const auto refused = lower(faulty, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CompileError::memory("missing home allocation for tensor 999 on tile 15"));
  // The same first error must be reported whichever worker finds its fault first.
  for (unsigned threads : {2U, 4U, 16U}) EXPECT_EQ(lower(faulty, threads), refused) << threads << " threads";
}

// 10,000 empty compute phases on the whole card would be 14.72 million idle steps: refused,
// naming the bound, before any program grows.
TEST(LowerTilePrograms, RefusesProgramsPastTheStepBoundBeforeAllocatingThem) {
  Schedule schedule;
  schedule.tile_count = 1472;
  // Each phase gives one step per tile, so 10000 phases times 1472 tiles is 14,720,000 steps, more
  // than the 4,194,304 allowed.
  for (std::uint64_t p = 0; p < 10000; ++p) schedule.phases.emplace_back(Phase::Compute{OpId{p}, {}});
  const auto programs = schedule.lower_tile_programs(card());
  ASSERT_FALSE(programs);
  EXPECT_EQ(programs.error(), CompileError::graph("the tile programs would hold 14720000 steps (10000 phase steps on "
                                                  "each of 1472 tiles), more than the bound of 4194304 steps"));
}

TEST(LowerTilePrograms, BuildsOnExchangesLoweredBeforeAndNamesAMissingPhase) {
  Schedule schedule = testing::exchange_schedule({Transfer{0, 1, TensorId{0}, 64}});
  schedule.allocations.push_back(home(TensorId{5}, 1, 0x60000));
  // Tile 1 reads tensor 0, which it receives in phase 0, so the compute step depends on the
  // exchange lowering.
  schedule.phases.emplace_back(Phase::Compute{OpId{1}, {command(1, TensorId{5}, {TensorId{0}})}});
  const auto exchanges = schedule.lower_exchanges(card());
  ASSERT_TRUE(exchanges) << exchanges.error();
  // Lowering from exchanges produced earlier must give the same programs as lowering from the
  // card.
  EXPECT_EQ(schedule.lower_tile_programs(*exchanges), schedule.lower_tile_programs(card()));

  // An empty list has no record for exchange phase 0, so lowering fails and names that phase.
  const auto missing = schedule.lower_tile_programs(std::vector<LoweredExchangePhase>{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CompileError::graph("missing lowered exchange phase 0"));
}

TEST(LowerTilePrograms, ExchangeFailuresPassThroughAndSuccessIsLogged) {
  Schedule bad = testing::exchange_schedule({Transfer{0, 1, TensorId{0}, 6}});
  const auto failed = bad.lower_tile_programs(card());
  ASSERT_FALSE(failed);
  // The exchange error comes back unchanged from tile-program lowering.
  EXPECT_EQ(failed.error(), CompileError::graph("tensor 0 exchange size is not whole words"));

  log::CapturingSubscriber subscriber(log::Level::Info);
  const log::ScopedSubscriber scope(subscriber);
  Schedule empty_exchange;
  empty_exchange.tile_count = 3;
  empty_exchange.phases = {Phase::Exchange{}};
  const auto programs = empty_exchange.lower_tile_programs(card());
  ASSERT_TRUE(programs) << programs.error();
  // A phase without groups has no epoch and adds no step.
  for (const auto& program : *programs) EXPECT_TRUE(program.steps.empty());
  const auto events = subscriber.events_named("lowered per-tile programs");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].target, "ovu_compiler");
  EXPECT_EQ(events[0].level, log::Level::Info);
  // A single Info event reports the tile count, here 3, even though every program is empty.
  EXPECT_EQ(events[0].field("tiles"), "3");
}

TEST(LowerTilePrograms, DebugFormsNameTheVariant) {
  std::ostringstream os;
  // The program prints its tile and then its steps, with each step named by its kind.
  os << LoweredTileProgram{2, {LoweredTileStep::IdleCompute{OpId{1}, 4},
                               LoweredTileStep::Exchange{0, 0, {0x41800003, 0x43A00000}}}};
  EXPECT_EQ(os.str(),
            "LoweredTileProgram { tile: 2, steps: [IdleCompute { op: OpId(1), phase: 4 }, "
            "Exchange { phase: 0, epoch: 0, row: [0x41800003, 0x43A00000] }] }");
}

}  // namespace
}  // namespace ovu
