/*
 * Tests append_add_f16_row_shards_in_place, which adds each source row shard into the destination
 * shard covering the same rows, in FP16 and in place. Sources are matched to destinations by row
 * start and row count, not by list position. Remote sources are received into a staging window on
 * the destination tile in an exchange phase, followed by one compute phase with one kernel command
 * per destination. Inputs are validated first, and on any error the schedule is left unchanged; on
 * success the destination list is returned.
 */
#include "ovu/rowwise/residual_add.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

using rowwise_test::empty_schedule;
using rowwise_test::home;
using rowwise_test::staging;

// Builds a row shard placement at 0x90000 unless an address is given; shards on one tile that
// would overlap get explicit addresses below.
RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns,
                        std::uint64_t tensor, std::uint32_t address = 0x90000) {
  return {.tile = tile, .row_start = row_start, .rows = rows, .columns = columns, .tensor = TensorId{tensor},
          .address = address};
}

// A schedule of `tile_count` tiles holding every shard as a resident home.
Schedule holding(std::uint16_t tile_count, const std::vector<std::vector<RowShardPlacement>>& lists) {
  Schedule schedule = empty_schedule(tile_count);
  for (const auto& list : lists) {
    for (const RowShardPlacement& s : list) {
      // Each home takes rows × columns × 2 bytes, two per FP16 element; for example, 2 × 10 × 2 =
      // 40 bytes in the staging test.
      schedule.allocations.push_back(home(s.tensor.value, s.tile, s.address, std::uint32_t{s.rows} * s.columns * 2));
    }
  }
  return schedule;
}

TEST(RowShardedAdd, rejects_mismatched_inputs_before_changing_the_schedule) {
  const auto graph = [](const char* text) { return CompileError::graph(text); };
  const struct {
    const char* name;
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    CompileError error;
  } cases[] = {
      {"no shards", {}, {}, graph("row-sharded add requires matching non-empty inputs")},
      {"unequal lists", {shard(0, 0, 4, 16, 0)}, {shard(1, 0, 4, 16, 1), shard(1, 4, 4, 16, 2)},
       graph("row-sharded add requires matching non-empty inputs")},
      {"tile beyond the schedule", {shard(0, 0, 4, 16, 0)}, {shard(3, 0, 4, 16, 1)},
       graph("row-sharded add shard on tile 3 is outside the schedule's 3 tiles")},
      {"rows start elsewhere", {shard(0, 0, 4, 16, 0)}, {shard(1, 1, 4, 16, 1)},
       graph("row-sharded add source is missing")},
      {"rows count differs", {shard(0, 0, 4, 16, 0)}, {shard(1, 0, 3, 16, 1)},
       graph("row-sharded add source is missing")},
      {"columns differ", {shard(0, 0, 4, 16, 0)}, {shard(1, 0, 4, 32, 1)},
       graph("row-sharded add inputs have incompatible columns")},
      {"odd columns", {shard(0, 0, 4, 15, 0)}, {shard(1, 0, 4, 15, 1)},
       graph("row-sharded add inputs have incompatible columns")},
      {"remote source above 32768 bytes", {shard(0, 0, 65, 256, 0)}, {shard(1, 0, 65, 256, 1)},
       graph("row-sharded add source exceeds the exchange window")},
  };
  // Every case starts from an empty three-tile schedule, so tile 3 is the first tile outside it. A
  // source must match its destination's row start and row count exactly, or it counts as missing.
  // Odd column counts are rejected like mismatched ones. 65 × 256 × 2 = 33280 bytes exceeds the
  // 32768-byte window.
  for (const auto& c : cases) {
    Schedule schedule = empty_schedule(3, 1);
    const Schedule before = schedule;
    const auto result = append_add_f16_row_shards_in_place(schedule, c.destination, c.source);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }
}

TEST(RowShardedAdd, a_remote_source_may_fill_the_whole_exchange_window) {
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 64, 256, 0)};
  const std::vector<RowShardPlacement> source = {shard(1, 0, 64, 256, 1)};
  Schedule schedule = empty_schedule(2);
  // 64 × 256 × 2 = 32768 bytes, exactly the window, is accepted and staged as one allocation at
  // the window base 0x50000 on destination tile 0.
  const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(schedule.allocations, std::vector<Allocation>{staging(1, 0, 0x50000, 32768, 0)});
}

// Tile 0 holds three destinations whose sources live on tiles 1 and 2, and one whose source is
// local; a fifth destination on tile 0 repeats the rows of the first. Remote sources are staged
// one after another at 32-byte boundaries, and the repeated source is received once. The lists
// are as long as each other, so one source shard goes unused.
TEST(RowShardedAdd, remote_sources_of_one_tile_are_staged_apart_in_destination_order) {
  // Destination rows are 0, 2, 4, 6 and 0 again, all on tile 0, placed 0x40 apart so their 40-byte
  // homes do not overlap.
  const std::vector<RowShardPlacement> destination = {
      shard(0, 0, 2, 10, 0, 0x90000), shard(0, 2, 2, 10, 1, 0x90040), shard(0, 4, 2, 10, 2, 0x90080),
      shard(0, 6, 2, 10, 3, 0x900c0), shard(0, 0, 2, 10, 4, 0x90100)};
  // The first source is local to tile 0 (rows 6–7), and the last covers rows 8–9, which no
  // destination has; tensors 12 and 14 sit at 0x90040 on tiles 1 and 2.
  const std::vector<RowShardPlacement> source = {
      shard(0, 6, 2, 10, 13, 0x90140), shard(1, 0, 2, 10, 10), shard(2, 2, 2, 10, 11), shard(1, 4, 2, 10, 12, 0x90040),
      shard(2, 8, 2, 10, 14, 0x90040)};
  Schedule schedule = holding(3, {destination, source});
  const std::size_t homes = schedule.allocations.size();
  const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_TRUE(result.has_value()) << result.error();
  // The returned shards are the destinations themselves, since the sum is written in place.
  EXPECT_EQ(*result, destination);

  // Only the three remote sources are sent, in destination order, and tensor 10 is sent once
  // though two destinations use it; each transfer is 2 × 10 × 2 = 40 bytes.
  const std::vector<Transfer> transfers = {
      {.source_tile = 1, .destination_tile = 0, .tensor = TensorId{10}, .bytes = 40},
      {.source_tile = 2, .destination_tile = 0, .tensor = TensorId{11}, .bytes = 40},
      {.source_tile = 1, .destination_tile = 0, .tensor = TensorId{12}, .bytes = 40},
  };
  ASSERT_EQ(schedule.phases.size(), 2U);
  EXPECT_EQ(schedule.phases[0].exchange()->transfers, transfers);
  // The staging allocations are those appended after the homes: each 40-byte source is rounded up
  // to 64 bytes, giving 0x50000, 0x50040 and 0x50080.
  const std::vector<Allocation> staged(schedule.allocations.begin() + static_cast<std::ptrdiff_t>(homes),
                                       schedule.allocations.end());
  EXPECT_EQ(staged, (std::vector<Allocation>{staging(10, 0, 0x50000, 40, 0), staging(11, 0, 0x50040, 40, 0),
                                             staging(12, 0, 0x50080, 40, 0)}));

  const Phase::Compute* compute = schedule.phases[1].compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{1});
  // Tensor 13 is read in place on tile 0, and the fifth destination reuses the already staged
  // tensor 10.
  const std::vector<std::uint64_t> addends = {10, 11, 12, 13, 10};
  ASSERT_EQ(compute->commands.size(), destination.size());
  for (std::size_t i = 0; i < destination.size(); ++i) {
    const KernelCommand& command = compute->commands[i];
    EXPECT_EQ(command.tile, 0U);
    EXPECT_EQ(command.output, destination[i].tensor);
    // Each command reads its destination and its addend and writes the destination back.
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{destination[i].tensor, TensorId{addends[i]}}));
    EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{10, 1, 4}));
    EXPECT_EQ(command.specialization, (SpecializationKey{.operation = "add_f16", .shape = {2, 10}, .worker_count = 6,
                                                         .role = "row-sharded-residual", .alignment = 4}));
    EXPECT_EQ(command.metadata,
              (std::map<std::string, std::string>{{"columns", "10"},
                                                  {"label", "row-sharded residual add"},
                                                  {"row_start", std::to_string(destination[i].row_start)},
                                                  {"rows", "2"}}));
  }
  // An empty string means the schedule verifier reported no failures.
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(RowShardedAdd, sources_on_the_destination_tiles_need_no_exchange) {
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 4, 16, 0, 0x90000), shard(1, 4, 4, 16, 1)};
  // Each source sits on its destination's tile at 0x90080 and is listed in reverse order, so the
  // match has to come from the rows.
  const std::vector<RowShardPlacement> source = {shard(1, 4, 4, 16, 3, 0x90080), shard(0, 0, 4, 16, 2, 0x90080)};
  Schedule schedule = holding(2, {destination, source});
  const std::vector<Allocation> homes = schedule.allocations;
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  ASSERT_EQ(schedule.phases.size(), 2U);
  // The exchange phase is still emitted with no transfers, and no staging allocation is added.
  EXPECT_TRUE(schedule.phases[0].exchange()->transfers.empty());
  EXPECT_EQ(schedule.allocations, homes);
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(RowShardedAdd, staged_sources_beyond_the_exchange_window_fail_naming_the_tile) {
  // Three remote 16384-byte sources for tile 0: the first two fill the window, the third does not fit.
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 64, 128, 0), shard(0, 64, 64, 128, 1, 0x98000),
                                                      shard(0, 128, 64, 128, 2, 0xa0000)};
  // Each shard is 64 × 128 × 2 = 16384 bytes, so each source alone fits the window. Destinations
  // at 0x90000, 0x98000 and 0xa0000 keep their 16384-byte homes apart.
  const std::vector<RowShardPlacement> source = {shard(1, 0, 64, 128, 3), shard(1, 64, 64, 128, 4, 0x98000),
                                                 shard(2, 128, 64, 128, 5)};
  Schedule schedule = holding(3, {destination, source});
  const Schedule before = schedule;
  const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_FALSE(result.has_value());
  // Staging is counted per destination tile: 16384 + 16384 fills the 32768 bytes, so the third
  // source fails. The error names destination tile 0, and no allocation or phase is left behind.
  EXPECT_EQ(result.error(), CompileError::memory("row-sharded add staging exhausts tile 0 exchange window"));
  EXPECT_EQ(schedule, before);
}

}  // namespace
}  // namespace ovu
