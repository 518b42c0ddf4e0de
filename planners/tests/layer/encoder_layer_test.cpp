/*
 * Plans encoder layers and checks the finished plans: stage names in order, stages tiling the
 * phase list without gaps, schedule verification, lowering to one program per tile, lifetimes
 * ended for dead tensors, rejection of bad configurations, chaining of layers, debug events and
 * determinism. The helpers build a small layer that is checked in full and read stage names and
 * kept tensors from a plan. The last tests split A16 row shards into 64-column block views that
 * share the shard's lifetime.
 */
#include "ovu/layer/encoder_layer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ovu/exchange/topology.hpp"
#include "ovu/log.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/rowwise/lifetimes.hpp"
#include "ovu/testing/verified.hpp"

namespace ovu {
namespace {

// A layer small enough to check in full: 48 rows in 4 row shards, 2 heads of 64 columns.
EncoderLayerConfig small_layer() {
  // 48 rows at a row block of 12 give 4 shards, and 128 columns over 2 heads give 64 columns per
  // head. The fields left unset keep their defaults, which the error notes below show as a data
  // window of 0xa0000..0xe8000.
  return {.sequence_length = 48,
          .hidden_size = 128,
          .attention_heads = 2,
          .feed_forward_size = 256,
          .tile_count = 64,
          .row_block_dimension = 12};
}

// The failure is recorded without stopping the test, with the configuration and the error in the
// message. The caller then gets an empty plan, so later ASSERTs on sizes stop the test cleanly.
EncoderLayerPlan plan_of(const EncoderLayerConfig& config) {
  Result<EncoderLayerPlan> plan = plan_encoder_layer(config);
  EXPECT_TRUE(plan.has_value()) << config << ": " << plan.error();
  return plan.value_or(EncoderLayerPlan{});
}

std::vector<std::string> stage_names(const EncoderLayerPlan& plan) {
  std::vector<std::string> names;
  for (const LayerStage& stage : plan.stages) names.push_back(stage.name);
  return names;
}

// Tensors that must outlive the layer: the residual stream and the parameters the host fills.
std::set<TensorId> kept_tensors(const EncoderLayerPlan& plan) {
  std::set<TensorId> kept;
  for (const RowShardPlacement& shard : plan.activations) kept.insert(shard.tensor);
  // The weights and affine rows of every stage count as parameters, because the host fills them
  // and the plan never frees them.
  for (const LayerStage& stage : plan.stages) {
    for (const BlockPlacement& block : stage.weights) kept.insert(block.tensor);
    for (const RowShardPlacement& row : stage.affine) kept.insert(row.tensor);
  }
  return kept;
}

TEST(EncoderLayer, ComposesEveryOperatorInLayerOrderAndVerifies) {
  const EncoderLayerPlan plan = plan_of(small_layer());
  const std::vector<std::string> expected{
      "layer norm 1",      "query projection", "key projection",  "value projection",
      "attention",         "attention output gather", "output projection", "residual add 1",
      "layer norm 2",      "feed-forward up",  "GELU",            "feed-forward down",
      "residual add 2"};
  EXPECT_EQ(stage_names(plan), expected);
  // Stages follow one another without gaps and cover the whole program.
  std::uint64_t next = 0;
  // The end of each stage, first_phase plus phase_count, must be the next stage's first_phase.
  // Each stage must also add at least one phase.
  for (const LayerStage& stage : plan.stages) {
    EXPECT_EQ(stage.first_phase, next) << stage.name;
    EXPECT_GT(stage.phase_count, 0U) << stage.name;
    next = stage.first_phase + stage.phase_count;
  }
  // After the last stage, next equals the number of phases, so no phase lies outside a stage.
  EXPECT_EQ(next, plan.schedule.phases.size());
  ASSERT_EQ(plan.activations.size(), 4U);
  // 48 rows over 4 shards is 12 rows each, equal to row_block_dimension.
  for (const RowShardPlacement& shard : plan.activations) EXPECT_EQ(shard.rows, 12);
  EXPECT_EQ(testing::verification_failures(plan.schedule), "");
  // Lowering for the k770 topology must give one program per tile, 64 in all, matching tile_count.
  const auto programs = plan.schedule.lower_tile_programs(exchange::Topology::k770());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  EXPECT_EQ(programs->size(), 64U);
}

TEST(EncoderLayer, HasNoSeamsAndReleasesWhatNothingReads) {
  const EncoderLayerPlan plan = plan_of(small_layer());
  EXPECT_TRUE(plan.seams.empty());
  // Every tensor still resident at the end is the residual stream or a parameter: every dead
  // tensor's lifetime has been ended.
  const std::set<TensorId> kept = kept_tensors(plan);
  for (const Allocation& allocation : plan.schedule.allocations) {
    // Only home allocations that never end are checked; staging and other allocation kinds are
    // ignored.
    if (allocation.kind.is_home() && allocation.live_until == RESIDENT) {
      EXPECT_TRUE(kept.contains(allocation.tensor)) << allocation;
    }
  }
}

TEST(EncoderLayer, PlansTheStandardLayerOnTheWholeCard) {
  // The default configuration has the same 13 stages as the small layer, and its shards together
  // hold 512 rows.
  const EncoderLayerPlan plan = plan_of(EncoderLayerConfig{});
  ASSERT_EQ(plan.stages.size(), 13U);
  std::uint16_t rows = 0;
  for (const RowShardPlacement& shard : plan.activations) rows += shard.rows;
  EXPECT_EQ(rows, 512);
  EXPECT_EQ(testing::verification_failures(plan.schedule), "");
}

// Every case changes one field of small_layer. They all share one graph error message and differ
// only in the note, which names the rule that was broken.
TEST(EncoderLayer, RejectsInvalidConfigurations) {
  const std::string message =
      "encoder layer requires non-zero dimensions, heads dividing the hidden size, 64-column multiples, at least 12 "
      "rows, and an aligned SRAM window";
  struct Case {
    const char* name;
    EncoderLayerConfig config;
    std::string note;
  };
  const auto with = [](auto change) {
    EncoderLayerConfig config = small_layer();
    change(config);
    return config;
  };
  const std::vector<Case> cases{
      {"too few rows", with([](auto& c) { c.sequence_length = 11; }), "sequence length 11 is below 12 rows"},
      {"heads not dividing", with([](auto& c) { c.attention_heads = 3; }), "3 heads do not divide the hidden size 128"},
      {"hidden not 64-column blocks", with([](auto& c) { c.hidden_size = 96; c.attention_heads = 2; }),
       "hidden size 96 and feed-forward size 256 must be multiples of 64"},
      {"feed-forward not 64-column blocks", with([](auto& c) { c.feed_forward_size = 200; }),
       "hidden size 128 and feed-forward size 200 must be multiples of 64"},
      {"no tiles", with([](auto& c) { c.tile_count = 0; }),
       "hidden size 128, heads 2, feed-forward size 256 and tiles 0 must all be non-zero"},
      {"misaligned window", with([](auto& c) { c.data_base = 0xa0004; }), "data base 0xa0004 is not a multiple of 8"},
      {"empty window", with([](auto& c) { c.data_limit = c.data_base; }),
       "data base 0xa0000 is not below data limit 0xa0000"},
      {"window past tile SRAM", with([](auto& c) { c.data_limit = 0xf0000; }),
       "data limit 0xf0000 lies past the end of tile SRAM at 0xe8000"},
      {"window over the exchange window", with([](auto& c) { c.data_base = 0x50000; }),
       "data window 0x50000..0xe8000 overlaps the exchange window 0x50000..0x58000 where blocks are staged"},
      {"row block below 12", with([](auto& c) { c.row_block_dimension = 6; }), "row block 6 is below 12 rows"},
  };
  for (const Case& test : cases) {
    const Result<EncoderLayerPlan> plan = plan_encoder_layer(test.config);
    ASSERT_FALSE(plan.has_value()) << test.name;
    EXPECT_EQ(plan.error(), CompileError::graph(message).with_note(test.note)) << test.name;
  }
}

TEST(EncoderLayer, ReportsAPlannerErrorUnchanged) {
  EncoderLayerConfig config = small_layer();
  config.tile_count = 4;  // 2 heads x 4 query blocks need 8 attention tasks
  const Result<EncoderLayerPlan> plan = plan_encoder_layer(config);
  ASSERT_FALSE(plan.has_value());
  // Only the word "attention" is checked, showing that the attention planner's error is passed
  // through rather than replaced by the layer's message.
  EXPECT_NE(to_string(plan.error()).find("attention"), std::string::npos) << plan.error();
}

TEST(EncoderLayer, LayersContinueTheResidualStreamInOneSchedule) {
  const EncoderLayerPlan one = plan_of(small_layer());
  // Passing the first plan continues its schedule and residual stream. The second layer's stages
  // are shifted by the first schedule's phase count and carry layer index 1.
  Result<EncoderLayerPlan> two = plan_encoder_layer(small_layer(), one);
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->layers, 2U);
  EXPECT_EQ(two->activations, one.activations);
  ASSERT_EQ(two->stages.size(), 2 * one.stages.size());
  for (std::size_t i = 0; i < one.stages.size(); ++i) {
    const LayerStage& second = two->stages[one.stages.size() + i];
    EXPECT_EQ(second.layer, 1U);
    EXPECT_EQ(second.name, one.stages[i].name);
    EXPECT_EQ(second.first_phase, one.schedule.phases.size() + one.stages[i].first_phase);
  }
  EXPECT_EQ(testing::verification_failures(two->schedule), "");
  // Planning two layers in one call must give exactly the chained result.
  const Result<EncoderLayerPlan> same = plan_encoder_layers(small_layer(), 2);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(*same, *two);

  EncoderLayerConfig wider = small_layer();
  wider.hidden_size = 256;
  // A hidden size of 256 cannot continue 128-column activations. Zero layers is refused as well.
  const Result<EncoderLayerPlan> refused = plan_encoder_layer(wider, one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CompileError::graph("encoder layer cannot continue a residual stream of another shape"));
  EXPECT_FALSE(plan_encoder_layers(small_layer(), 0).has_value());
}

TEST(EncoderLayer, EachStageEmitsOneDebugEventWithTheCountsItAdded) {
  // The capturing subscriber is installed for this scope only and keeps events at Debug level.
  log::CapturingSubscriber subscriber(log::Level::Debug);
  const log::ScopedSubscriber scope(subscriber);
  const Result<EncoderLayerPlan> plan = plan_encoder_layer(small_layer());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  std::vector<log::Event> layer_events;
  std::set<std::string> planners;
  for (const log::Event& event : subscriber.events_named("planner stage")) {
    EXPECT_EQ(event.target, "ovu_compiler");
    EXPECT_EQ(event.level, log::Level::Debug);
    planners.insert(event.field("planner"));
    if (event.field("planner") == "encoder layer") layer_events.push_back(event);
  }
  // The operators the layer is made of report their own stages too.
  EXPECT_EQ(planners, (std::set<std::string>{"appended GEMM", "appended layer norm", "attention over C16 blocks",
                                             "attention over row shards", "blocked GeLU", "C16 residual add",
                                             "encoder layer"}));
  // There is exactly one encoder-layer event per stage, in stage order, and each reports the
  // phases that stage added.
  ASSERT_EQ(layer_events.size(), plan->stages.size());
  for (std::size_t i = 0; i < layer_events.size(); ++i) {
    EXPECT_EQ(layer_events[i].field("stage"), plan->stages[i].name);
    EXPECT_EQ(layer_events[i].field("phases_added"), std::to_string(plan->stages[i].phase_count));
  }
  // The final event's phases field is the total phase count of the schedule.
  EXPECT_EQ(layer_events.back().field("phases"), std::to_string(plan->schedule.phases.size()));
}

// Two plans built from the same configuration compare equal field by field.
TEST(EncoderLayer, IsDeterministic) { EXPECT_EQ(plan_of(small_layer()), plan_of(small_layer())); }

// A16 row shard views.

Schedule schedule_with_shard(std::uint64_t live_from) {
  Schedule schedule;
  schedule.tile_count = 2;
  // The shard allocation holds 12 rows × 128 columns × 2 bytes = 3072 bytes.
  schedule.allocations.push_back({.tensor = TensorId{7},
                                  .tile = 1,
                                  .address = 0xa0000,
                                  .size = 12 * 128 * 2,
                                  .live_from = live_from,
                                  .live_until = RESIDENT,
                                  .kind = AllocationKind::home()});
  return schedule;
}

// This matches the allocation from schedule_with_shard: tensor 7 on tile 1 at 0xa0000.
const RowShardPlacement SHARD{.tile = 1, .row_start = 24, .rows = 12, .columns = 128, .tensor = TensorId{7}, .address = 0xa0000};

// The 128 columns give two 64-column blocks. Block 1 starts 12 × 128 = 1536 bytes after block 0,
// so each block lies contiguously inside the shard. The views take tensors 8 and 9 and copy the
// shard's live_from of 3 and its resident end.
TEST(A16RowShardViews, EachSixtyFourColumnsIsAContiguousBlockInsideTheShard) {
  Schedule schedule = schedule_with_shard(3);
  const auto blocks = view_a16_row_shards_as_blocks(schedule, {SHARD});
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  const std::vector<BlockPlacement> expected{
      {.tensor = TensorId{8}, .tile = 1, .address = 0xa0000, .block_row = 0, .block_column = 0, .row_start = 24,
       .rows = 12, .column_start = 0, .columns = 64},
      {.tensor = TensorId{9}, .tile = 1, .address = 0xa0000 + 12 * 128, .block_row = 0, .block_column = 1,
       .row_start = 24, .rows = 12, .column_start = 64, .columns = 64}};
  EXPECT_EQ(*blocks, expected);
  ASSERT_EQ(schedule.allocations.size(), 3U);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(schedule.allocations[i].size, 12U * 128);
    EXPECT_EQ(schedule.allocations[i].live_from, 3U);
    EXPECT_EQ(schedule.allocations[i].live_until, RESIDENT);
  }
  // Ending the shard ends its views with it.
  schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
  schedule.phases.emplace_back(Phase::Compute{.op = OpId{1}, .commands = {}});
  schedule.phases.emplace_back(Phase::Compute{.op = OpId{2}, .commands = {}});
  schedule.phases.emplace_back(Phase::Compute{.op = OpId{3}, .commands = {}});
  // With four phases in the schedule, ending tensor 7 sets live_until to 4 on the shard and on
  // both views.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{7}}).has_value());
  for (const Allocation& allocation : schedule.allocations) EXPECT_EQ(allocation.live_until, 4U);
}

TEST(A16RowShardViews, RejectsShardsItCannotView) {
  const std::string message = "A16 row shard views require non-empty shards of 64-column multiples held by the schedule";
  RowShardPlacement narrow = SHARD;
  narrow.columns = 48;
  RowShardPlacement elsewhere = SHARD;
  elsewhere.tile = 0;
  RowShardPlacement larger = SHARD;
  larger.rows = 13;
  // The shards are refused in turn: an empty list, 48 columns (not a multiple of 64), tile 0 where
  // no allocation exists, and 13 rows, which need 3328 bytes in a 3072-byte allocation. No view
  // allocation is added on failure.
  for (const std::vector<RowShardPlacement>& shards :
       std::vector<std::vector<RowShardPlacement>>{{}, {narrow}, {elsewhere}, {larger}}) {
    Schedule schedule = schedule_with_shard(0);
    const auto blocks = view_a16_row_shards_as_blocks(schedule, shards);
    ASSERT_FALSE(blocks.has_value());
    EXPECT_EQ(blocks.error(), CompileError::graph(message));
    EXPECT_EQ(schedule.allocations.size(), 1U);
  }
}

}  // namespace
}  // namespace ovu
