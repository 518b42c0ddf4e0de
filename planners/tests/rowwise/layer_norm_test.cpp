/*
 * Tests the FP16 affine layer norm planners: how epsilon_q30 turns an epsilon into a fixed-point
 * value, which configurations plan_affine_layer_norm_f16 rejects, and how
 * append_affine_layer_norm_f16 and its arena and memory-policy variants extend a schedule. A
 * schedule holding the input shards as resident homes is built first; the append call picks one
 * owner tile for the affine rows, sends those rows through one exchange phase to the other shard
 * tiles, stages them from 0x50000, and then adds one compute phase with a command per shard.
 * Failures are checked to leave the schedule equal to its copy.
 */
#include "ovu/rowwise/layer_norm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

using rowwise_test::empty_schedule;
using rowwise_test::home;

// The IEEE bits of 1e-6 give a Q30 value of 1074, the last argument every normalize command
// expects below.
const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-6F);
const AppendAffineLayerNormConfig WINDOW{.data_base = 0xa0000, .data_limit = 0xe8000, .epsilon_bits = EPSILON};

RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns,
                        std::uint64_t tensor, std::uint32_t address) {
  return {.tile = tile, .row_start = row_start, .rows = rows, .columns = columns, .tensor = TensorId{tensor},
          .address = address};
}

// A schedule holding `shards` as resident homes.
Schedule holding(std::uint16_t tile_count, const std::vector<RowShardPlacement>& shards) {
  Schedule schedule = empty_schedule(tile_count);
  for (const RowShardPlacement& s : shards) {
    // Each home is sized rows * columns * 2 bytes for FP16, with the product taken in unsigned
    // 32-bit arithmetic.
    schedule.allocations.push_back(home(s.tensor.value, s.tile, s.address, std::uint32_t{s.rows} * s.columns * 2));
  }
  return schedule;
}

// The value is epsilon * 2^30 rounded half away from zero: 1e-6 gives 1073.7 -> 1074 and 2^-31
// gives exactly 0.5 -> 1. Zero, negative and NaN inputs give 0, while infinity and 4.0 (4 * 2^30 =
// 2^32) saturate at the uint32 maximum.
TEST(EpsilonQ30, rounds_half_away_from_zero_and_saturates) {
  const struct {
    float epsilon;
    std::uint32_t q30;
  } cases[] = {
      {1e-6F, 1074},
      {1e-3F, 1073742},
      {std::ldexp(1.0F, -31), 1},  // exactly one half
      {std::ldexp(3.0F, -32), 1},  // three quarters
      {std::ldexp(1.0F, -32), 0},  // one quarter
      {0.0F, 0},
      {-1.0F, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<std::uint32_t>::max()},
      {4.0F, std::numeric_limits<std::uint32_t>::max()},  // exactly 2^32
  };
  for (const auto& c : cases) EXPECT_EQ(epsilon_q30(c.epsilon), c.q30) << c.epsilon;
}

// With 24 rows in row blocks of 8 the good configuration makes 3 shards, so 2 tiles are too few;
// each shard takes 8 * 32 * 2 = 512 bytes, which passes a limit of 0xa01f8, 8 bytes short of
// 0xa0200.
TEST(AffineLayerNormPlanner, rejects_bad_configurations) {
  const AffineLayerNormConfig good{.rows = 24,
                                   .columns = 32,
                                   .row_block_dimension = 8,
                                   .tile_count = 4,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .epsilon_bits = EPSILON};
  // The epsilon case fails because 1e-3 gives a Q30 value of 1073742, above the 0xfffff ceiling,
  // while 1e-6 gives 1074; the rejection carries the appended planner's error text.
  const CompileError invalid = CompileError::graph(
      "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned SRAM");
  using Change = void (*)(AffineLayerNormConfig&);
  const struct {
    const char* name;
    Change change;
    CompileError error;
  } cases[] = {
      {"no rows", [](AffineLayerNormConfig& c) { c.rows = 0; },
       invalid.with_note("rows 0, columns 32, row block 8 and tiles 4 must all be non-zero")},
      {"columns not a multiple of 16", [](AffineLayerNormConfig& c) { c.columns = 24; },
       invalid.with_note("24 columns are not a multiple of 16")},
      {"no row block", [](AffineLayerNormConfig& c) { c.row_block_dimension = 0; },
       invalid.with_note("rows 24, columns 32, row block 0 and tiles 4 must all be non-zero")},
      {"no tiles", [](AffineLayerNormConfig& c) { c.tile_count = 0; },
       invalid.with_note("rows 24, columns 32, row block 8 and tiles 0 must all be non-zero")},
      {"empty window", [](AffineLayerNormConfig& c) { c.data_limit = c.data_base; },
       invalid.with_note("data base 0xa0000 is not below data limit 0xa0000")},
      {"misaligned base", [](AffineLayerNormConfig& c) { c.data_base += 4; },
       invalid.with_note("data base 0xa0004 is not a multiple of 8")},
      {"window past tile SRAM", [](AffineLayerNormConfig& c) { c.data_limit = 0xe8010; },
       invalid.with_note("data limit 0xe8010 lies past the end of tile SRAM at 0xe8000")},
      {"too few tiles", [](AffineLayerNormConfig& c) { c.tile_count = 2; },
       CompileError::graph("FP16 affine layer norm needs 3 tiles for its row shards but only 2 are available")},
      {"shard beyond the window", [](AffineLayerNormConfig& c) { c.data_limit = 0xa01f8; },
       CompileError::memory("FP16 affine layer norm shard 0 exceeds 0xa01f8")},
      {"epsilon too large", [](AffineLayerNormConfig& c) { c.epsilon_bits = std::bit_cast<std::uint32_t>(1e-3F); },
       CompileError::graph("appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon")
           .with_note("epsilon 0.001 (bits 0x3a83126f) is not a finite value whose multiple of 2^-30 rounds to 1 up "
                      "to 0xfffff")},
  };
  // Each case copies the good configuration and changes one field, so the error must name that one
  // condition.
  for (const auto& c : cases) {
    AffineLayerNormConfig config = good;
    c.change(config);
    const Result<AffineLayerNormPlan> plan = plan_affine_layer_norm_f16(config);
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }
  EXPECT_TRUE(plan_affine_layer_norm_f16(good).has_value());
}

// The mutated shards and config go to the call, but the schedule is always built from the
// unmodified input, so a call that wrongly appended anything would differ from the copy taken
// before it.
TEST(AppendedAffineLayerNorm, rejects_unsuitable_requests_before_changing_the_schedule) {
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 32, 0, 0xa0000), shard(1, 4, 4, 32, 1, 0xa0000)};
  const CompileError unsuitable =
      CompileError::graph("appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
  using Change = void (*)(std::vector<RowShardPlacement>&, AppendAffineLayerNormConfig&);
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"no shards", [](auto& shards, auto&) { shards.clear(); }},
      {"differing columns", [](auto& shards, auto&) { shards[1].columns = 48; }},
      {"columns not a multiple of 16", [](auto& shards, auto&) { shards[0].columns = shards[1].columns = 24; }},
      {"a shard without rows", [](auto& shards, auto&) { shards[1].rows = 0; }},
      {"tile beyond the schedule", [](auto& shards, auto&) { shards[1].tile = 2; }},
      {"misaligned shard", [](auto& shards, auto&) { shards[1].address += 4; }},
      {"misaligned window", [](auto&, auto& config) { config.data_base += 4; }},
      {"window past tile SRAM", [](auto&, auto& config) { config.data_limit = 0xe8010; }},
      {"epsilon 1e-3", [](auto&, auto& config) { config.epsilon_bits = std::bit_cast<std::uint32_t>(1e-3F); }},
      {"epsilon 0", [](auto&, auto& config) { config.epsilon_bits = 0; }},
      {"negative epsilon", [](auto&, auto& config) { config.epsilon_bits = std::bit_cast<std::uint32_t>(-1e-6F); }},
      {"NaN epsilon",
       [](auto&, auto& config) {
         config.epsilon_bits = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());
       }},
      {"infinite epsilon",
       [](auto&, auto& config) {
         config.epsilon_bits = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity());
       }},
  };
  for (const auto& c : cases) {
    std::vector<RowShardPlacement> shards = input;
    AppendAffineLayerNormConfig config = WINDOW;
    c.change(shards, config);
    Schedule schedule = holding(2, input);
    const Schedule before = schedule;
    const auto result = append_affine_layer_norm_f16(schedule, shards, config);
    ASSERT_FALSE(result.has_value()) << c.name;
    // The notes differ from case to case, so only the error kind and text are compared exactly and
    // the note just has to be non-empty.
    EXPECT_EQ(result.error().kind(), unsuitable.kind()) << c.name;
    EXPECT_EQ(result.error().text(), unsuitable.text()) << c.name;
    EXPECT_FALSE(result.error().note().empty()) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }

  // The note names the condition that failed.
  Schedule outside = holding(2, input);
  std::vector<RowShardPlacement> beyond = input;
  beyond[1].tile = 2;
  const auto refused = append_affine_layer_norm_f16(outside, beyond, WINDOW);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), unsuitable.with_note("a shard on tile 2 lies outside the schedule's 2 tiles"));

  // An empty window leaves the outputs no arena at all.
  Schedule schedule = holding(2, input);
  // The three memory-policy failures reuse one schedule, and the final comparison shows that none
  // of them changed it.
  const auto empty_window = append_affine_layer_norm_f16(
      schedule, input, {.data_base = 0xa0000, .data_limit = 0xa0000, .epsilon_bits = EPSILON});
  ASSERT_FALSE(empty_window.has_value());
  EXPECT_EQ(empty_window.error(), CompileError::memory("invalid tile-memory policy"));
  // A policy must provide at least one transient arena, and every transient arena must end at or
  // before 0xe8000.
  const auto no_transient = append_affine_layer_norm_f16_with_memory_policy(
      schedule, input, WINDOW, {.resident = {{.base = 0xa0000, .limit = 0xe8000}}, .transient = {}});
  ASSERT_FALSE(no_transient.has_value());
  EXPECT_EQ(no_transient.error(), CompileError::memory("invalid tile-memory policy"));
  // A policy arena that ends past tile SRAM would place outputs beyond it.
  const auto past_sram = append_affine_layer_norm_f16_with_memory_policy(
      schedule, input, WINDOW,
      {.resident = {{.base = 0xa0000, .limit = 0xe8000}}, .transient = {{.base = 0xa0000, .limit = 0x200000}}});
  ASSERT_FALSE(past_sram.has_value());
  EXPECT_EQ(past_sram.error(), CompileError::memory("invalid tile-memory policy")
                                   .with_note("transient arena 0 [0xa0000, 0x200000) ends past the end of tile SRAM at 0xe8000"));
  EXPECT_EQ(schedule, holding(2, input));
}

// Five shards on three tiles: tile 0 holds the least data and owns the affine block; tiles 1 and
// 2 hold two shards each and receive each affine row once, which both their shards read.
TEST(AppendedAffineLayerNorm, several_shards_on_one_tile_share_one_delivery_of_the_affine_rows) {
  // Tile 1 holds tensors 3 and 5, tile 2 holds 4 and 7 at 256 bytes each, and tile 0 holds only
  // tensor 6, so tile 0 has the least data.
  const std::vector<RowShardPlacement> input = {
      shard(1, 0, 4, 32, 3, 0xa0000), shard(2, 4, 4, 32, 4, 0xa0000), shard(1, 8, 4, 32, 5, 0xa1000),
      shard(0, 12, 4, 32, 6, 0xa0000), shard(2, 16, 4, 32, 7, 0xa1000)};
  Schedule schedule = holding(3, input);
  // A prior compute phase, op 0, makes the appended exchange phase 1 and the normalize phase 2
  // with op 2.
  schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
  const auto norm = append_affine_layer_norm_f16(schedule, input, WINDOW);
  ASSERT_TRUE(norm.has_value()) << norm.error();

  ASSERT_EQ(norm->affine.size(), 2U);
  // The two affine rows are tensors 8 and 9, each one row of 32 FP16 columns = 64 bytes, stacked
  // at the top of the window: 0xe8000 - 128 and 0xe8000 - 64.
  EXPECT_EQ(norm->affine[0], shard(0, 0, 1, 32, 8, 0xe8000 - 128));
  EXPECT_EQ(norm->affine[1], shard(0, 1, 1, 32, 9, 0xe8000 - 64));

  ASSERT_EQ(schedule.phases.size(), 3U);
  const std::vector<Transfer> expected_transfers = {
      {.source_tile = 0, .destination_tile = 1, .tensor = TensorId{8}, .bytes = 64},
      {.source_tile = 0, .destination_tile = 1, .tensor = TensorId{9}, .bytes = 64},
      {.source_tile = 0, .destination_tile = 2, .tensor = TensorId{8}, .bytes = 64},
      {.source_tile = 0, .destination_tile = 2, .tensor = TensorId{9}, .bytes = 64},
  };
  ASSERT_NE(schedule.phases[1].exchange(), nullptr);
  EXPECT_EQ(schedule.phases[1].exchange()->transfers, expected_transfers);
  std::vector<Allocation> staged;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_staging()) staged.push_back(allocation);
  }
  // Each receiving tile stages the two rows back to back from 0x50000 (0x50000 and 0x50040), and
  // they live only in exchange phase 1.
  EXPECT_EQ(staged, (std::vector<Allocation>{
                        rowwise_test::staging(8, 1, 0x50000, 64, 1), rowwise_test::staging(9, 1, 0x50040, 64, 1),
                        rowwise_test::staging(8, 2, 0x50000, 64, 1), rowwise_test::staging(9, 2, 0x50040, 64, 1)}));

  // Outputs and commands follow the input order; shards sharing a tile get disjoint outputs.
  const std::vector<std::uint32_t> output_addresses = {0xa0100, 0xa0100, 0xa0200, 0xa0100, 0xa0200};
  const Phase::Compute* compute = schedule.phases[2].compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{2});
  ASSERT_EQ(norm->output.size(), input.size());
  ASSERT_EQ(compute->commands.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const RowShardPlacement& in = input[i];
    EXPECT_EQ(norm->output[i], shard(in.tile, in.row_start, 4, 32, 10 + i, output_addresses[i]));
    const KernelCommand& command = compute->commands[i];
    EXPECT_EQ(command.tile, in.tile);
    EXPECT_EQ(command.output, TensorId{10 + i});
    // Each command reads its own shard and affine tensor 8; its arguments are rows 4, columns 32
    // and the Q30 epsilon 1074.
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{in.tensor, TensorId{8}}));
    EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{4, 32, 1074}));
    EXPECT_EQ(command.specialization,
              (SpecializationKey{.operation = "layer_norm_affine_f16", .shape = {4, 32}, .worker_count = 6,
                                 .role = "normalize", .alignment = 8}));
    EXPECT_EQ(command.metadata, (std::map<std::string, std::string>{
                                    {"columns", "32"}, {"row_start", std::to_string(in.row_start)}, {"rows", "4"}}));
  }
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(AppendedAffineLayerNorm, the_owner_is_the_least_loaded_tile_then_the_lowest) {
  struct Case {
    const char* name;
    std::vector<Allocation> extra;
    std::uint16_t owner;
  };
  // Tile 0 holds no shard and is never chosen, so in these cases the owner comes from the shard
  // tiles 1 and 2, each holding 2 * 16 * 2 = 64 bytes; an extra home counts only if it lies inside
  // the resident window and has a non-empty lifetime.
  const std::vector<Case> cases = {
      {"equal load: lowest tile, though listed last", {}, 1},
      {"resident data counts", {home(20, 1, 0xb0000, 16)}, 2},
      {"data outside the resident arenas does not count", {home(20, 1, 0x60000, 16)}, 1},
      {"data whose lifetime is empty does not count", {home(20, 1, 0xb0000, 16, 0, 0)}, 1},
  };
  const std::vector<RowShardPlacement> input = {shard(2, 0, 2, 16, 0, 0xa0000), shard(1, 2, 2, 16, 1, 0xa0000)};
  for (const Case& c : cases) {
    Schedule schedule = holding(3, input);
    schedule.allocations.insert(schedule.allocations.end(), c.extra.begin(), c.extra.end());
    const auto norm = append_affine_layer_norm_f16(schedule, input, WINDOW);
    ASSERT_TRUE(norm.has_value()) << c.name << ": " << norm.error();
    EXPECT_EQ(norm->affine[0].tile, c.owner) << c.name;
  }
}

TEST(AppendedAffineLayerNorm, shards_only_on_the_owner_tile_need_no_transfers) {
  // Both inputs keep every shard on tile 3, so the tile that owns the affine rows is also the only
  // reader and the exchange phase is appended with no transfers.
  for (const auto& input : {std::vector<RowShardPlacement>{shard(3, 0, 8, 64, 0, 0xa0000)},
                            std::vector<RowShardPlacement>{shard(3, 0, 8, 64, 0, 0xa0000),
                                                           shard(3, 8, 8, 64, 1, 0xa0400)}}) {
    Schedule schedule = holding(4, input);
    const auto norm = append_affine_layer_norm_f16(schedule, input, WINDOW);
    ASSERT_TRUE(norm.has_value()) << norm.error();
    ASSERT_EQ(schedule.phases.size(), 2U);
    ASSERT_NE(schedule.phases[0].exchange(), nullptr);
    EXPECT_TRUE(schedule.phases[0].exchange()->transfers.empty());
    EXPECT_EQ(testing::verification_failures(schedule), "");
  }
}

// With the output window over the exchange window, a receiving tile's outputs keep clear of the
// affine rows staged there, which its own command reads.
TEST(AppendedAffineLayerNorm, outputs_keep_clear_of_staged_affine_rows) {
  const std::vector<RowShardPlacement> input = {shard(0, 0, 2, 32, 0, 0xa0000), shard(1, 2, 2, 32, 1, 0xa0000)};
  Schedule schedule = holding(2, input);
  // The output window is the exchange window itself, while the arena argument keeps the resident
  // arena at 0xa0000..0xe8000.
  const auto norm = append_affine_layer_norm_f16_in_arenas(
      schedule, input, {.data_base = 0x50000, .data_limit = 0x58000, .epsilon_bits = EPSILON},
      {{.base = 0xa0000, .limit = 0xe8000}});
  ASSERT_TRUE(norm.has_value()) << norm.error();
  EXPECT_EQ(norm->output[0].address, 0x50000U);  // the owner stages nothing
  EXPECT_EQ(norm->output[1].address, 0x50080U);  // above the two 64-byte rows staged on tile 1
  EXPECT_EQ(testing::verification_failures(schedule), "");
}

TEST(AppendedAffineLayerNorm, storage_failures_name_the_tile_and_leave_the_schedule_unchanged) {
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> input;
    std::vector<Allocation> extra;
    AppendAffineLayerNormConfig config;
    CompileError error;
  };
  // Case 1: each 8208-column row is 16416 bytes, so the first staged row ends at 0x54020 and the
  // second would pass 0x58000. Case 2: a live home at 0x50020 overlaps the 64 bytes staged from
  // 0x50000. Case 3: the 384-byte window holds the 256-byte input and the 128 bytes of affine
  // rows, leaving no 256 bytes for the output.
  const std::vector<Case> cases = {
      {"affine rows larger than the exchange window",
       {shard(0, 0, 1, 8208, 0, 0xa0000), shard(1, 1, 1, 8208, 1, 0xa0000)},
       {},
       WINDOW,
       CompileError::memory(
           "tile 1 cannot stage 16416 bytes at 0x54020: the exchange window is 0x50000..0x58000")},
      {"live data where the rows would be staged",
       {shard(0, 0, 1, 32, 0, 0xa0000), shard(1, 1, 1, 32, 1, 0xa0000)},
       {home(9, 1, 0x50020, 0x100)},
       WINDOW,
       CompileError::memory("tile 1 cannot stage 64 bytes at 0x50000: live data occupies 0x50020..0x50120")},
      {"no room for an output",
       {shard(0, 0, 4, 32, 0, 0xa0000)},
       {},
       {.data_base = 0xa0000, .data_limit = 0xa0180, .epsilon_bits = EPSILON},
       CompileError::memory("no arena can hold a 256-byte SRAM allocation")},
  };
  for (const Case& c : cases) {
    Schedule schedule = holding(2, c.input);
    schedule.allocations.insert(schedule.allocations.end(), c.extra.begin(), c.extra.end());
    const Schedule before = schedule;
    const auto norm = append_affine_layer_norm_f16(schedule, c.input, c.config);
    ASSERT_FALSE(norm.has_value()) << c.name;
    EXPECT_EQ(norm.error(), c.error) << c.name;
    EXPECT_EQ(schedule, before) << c.name;  // the affine block appended first is withdrawn
  }
}

}  // namespace
}  // namespace ovu
