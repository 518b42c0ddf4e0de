// Whole encoder layers run on the simulated card: bit for bit against the host evaluation in the
// kernels' numerics, within the FP16-storage bound of encoder_reference, and wrong when a seam is
// made wrong on purpose.
#include "ovu/runs/encoder_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "ovu/kernels.hpp"
#include "ovu/testing/card.hpp"

namespace ovu::runs {
namespace {

using testing::card;

// The smallest layer the planners accept, with two row blocks of the smallest height and two
// heads: 24 rows, width 64, feed-forward 64.
EncoderLayerConfig small_layer() {
  return {.sequence_length = 24,
          .hidden_size = 64,
          .attention_heads = 2,
          .feed_forward_size = 64,
          .tile_count = 16,
          .row_block_dimension = 12};
}

EncoderConfig encoder_of(const EncoderLayerConfig& c) {
  return {.sequence = c.sequence_length, .hidden = c.hidden_size, .heads = c.attention_heads,
          .feed_forward = c.feed_forward_size};
}

std::vector<EncoderLayerValues> deterministic_layers(const EncoderLayerConfig& c, std::uint32_t count) {
  const Result<EncoderWeights> weights = EncoderWeights::deterministic(encoder_of(c));
  EXPECT_TRUE(weights.has_value());
  return std::vector<EncoderLayerValues>(count, plain_layer_values(weights.value_or(EncoderWeights{}), c.hidden_size));
}

EncoderLayerPlan plan_of(const EncoderLayerConfig& c, std::uint32_t layers) {
  Result<EncoderLayerPlan> plan = plan_encoder_layers(c, layers);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return plan.value_or(EncoderLayerPlan{});
}

sim::Matrix input_of(const EncoderLayerConfig& c) {
  return sim::seeded_matrix(c.sequence_length, c.hidden_size, 7, sim::ElementFormat::F16);
}

EncoderLayerRun run(const EncoderLayerConfig& c, std::uint32_t layers, const EncoderRunOptions& options = {}) {
  const EncoderLayerPlan plan = plan_of(c, layers);
  const sim::Result<EncoderLayerRun> ran =
      run_encoder_layers(plan, c, input_of(c), deterministic_layers(c, layers), card(), options);
  EXPECT_TRUE(ran.has_value()) << ran.error();
  return ran.value_or(EncoderLayerRun{});
}

TEST(EncoderLayerRuns, small_layer_is_bit_exact_and_within_the_reference_bound) {
  for (const std::uint32_t layers : {1U, 2U}) {
    const EncoderLayerRun ran = run(small_layer(), layers);
    EXPECT_TRUE(ran.comparison.bits_equal) << layers << " layers: " << describe(ran.comparison, ran.got.values.size());
    ASSERT_TRUE(ran.reference.has_value());
    EXPECT_TRUE(ran.reference->within) << layers << " layers: |difference| " << ran.reference->largest_absolute
                                       << " against the bound " << ran.reference->bound;
    // The bound is a bound, not a tolerance picked to pass: the device really differs from FP32.
    EXPECT_GT(ran.reference->largest_absolute, 0.0);
    EXPECT_GT(ran.report.f16_multiply_adds, 0U);
  }
}

// The bound is a measurement on seeded imitations: the same for any number of worker threads,
// one value per output element, and larger where the layer makes the imitations spread more.
TEST(EncoderLayerRuns, reference_bound_is_per_element_and_independent_of_the_threads) {
  const EncoderLayerConfig c = small_layer();
  const std::vector<EncoderLayerValues> layers = deterministic_layers(c, 1);
  const sim::Result<std::vector<double>> one = encoder_reference_bounds(c, input_of(c), layers, 1);
  const sim::Result<std::vector<double>> three = encoder_reference_bounds(c, input_of(c), layers, 3);
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(*one, *three);
  ASSERT_EQ(one->size(), c.sequence_length * c.hidden_size);
  EXPECT_TRUE(std::ranges::all_of(*one, [](double bound) { return std::isfinite(bound) && bound > 0; }));
  EXPECT_GT(std::ranges::max(*one), std::ranges::min(*one));

  const sim::Result<std::vector<double>> two_layers =
      encoder_reference_bounds(c, input_of(c), deterministic_layers(c, 2), 1);
  ASSERT_TRUE(two_layers.has_value());
  EXPECT_GT(std::ranges::max(*two_layers), std::ranges::max(*one));

  const sim::Result<std::vector<double>> short_input =
      encoder_reference_bounds(c, sim::seeded_matrix(c.sequence_length - 1, c.hidden_size, 7, sim::ElementFormat::F16),
                               layers);
  ASSERT_FALSE(short_input.has_value());
  EXPECT_NE(short_input.error().message.find("the input is 23 × 64, the layer takes 24 × 64"), std::string::npos)
      << short_input.error();
}

TEST(EncoderLayerRuns, caller_values_with_affine_layer_norms_run_bit_exactly) {
  const EncoderLayerConfig c = small_layer();
  std::vector<EncoderLayerValues> layers = deterministic_layers(c, 1);
  for (std::uint64_t i = 0; i < c.hidden_size; ++i) {
    layers[0].norm1_scale[i] = 0.5F + static_cast<float>(i % 5) / 8;
    layers[0].norm1_shift[i] = static_cast<float>(i % 3) / 4 - 0.25F;
    layers[0].norm2_scale[i] = 1.25F;
    layers[0].norm2_shift[i] = -0.125F;
  }
  const sim::Result<EncoderLayerRun> ran = run_encoder_layers(plan_of(c, 1), c, input_of(c), layers, card());
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(ran->comparison.bits_equal) << describe(ran->comparison, ran->got.values.size());
  // The host reference has no layer-norm parameters: there is nothing to hold these to.
  EXPECT_FALSE(ran->reference.has_value());
}

TEST(EncoderLayerRuns, refuses_values_that_do_not_fit_the_plan) {
  const EncoderLayerConfig c = small_layer();
  const EncoderLayerPlan plan = plan_of(c, 1);
  std::vector<EncoderLayerValues> short_norm = deterministic_layers(c, 1);
  short_norm[0].norm2_shift.pop_back();
  for (const auto& [name, layers] : std::vector<std::pair<std::string, std::vector<EncoderLayerValues>>>{
           {"two layers for a one-layer plan", deterministic_layers(c, 2)}, {"a short shift row", short_norm}}) {
    const auto ran = run_encoder_layers(plan, c, input_of(c), layers, card());
    EXPECT_FALSE(ran.has_value()) << name;
  }
}

// Commands of `operation` in the stage `stage` of the plan's first layer.
std::vector<KernelCommand*> commands_of(Schedule& schedule, const EncoderLayerPlan& plan, const std::string& stage,
                                        std::string_view operation) {
  std::vector<KernelCommand*> found;
  for (const LayerStage& s : plan.stages) {
    if (s.name != stage || s.layer != 0) continue;
    for (std::uint64_t p = s.first_phase; p < s.first_phase + s.phase_count; ++p) {
      if (auto* compute = schedule.phases[p].compute()) {
        for (KernelCommand& command : compute->commands) {
          if (command.specialization.operation == operation) found.push_back(&command);
        }
      }
    }
  }
  return found;
}

TEST(EncoderLayerRuns, a_seam_made_wrong_on_purpose_gives_wrong_numbers) {
  const EncoderLayerConfig c = small_layer();
  const EncoderLayerPlan plan = plan_of(c, 1);
  struct Case {
    std::string name;
    std::function<void(Schedule&)> mutate;
  };
  const std::vector<Case> cases{
      {"one head's query columns swapped with the other's",
       [&](Schedule& schedule) {
         // Both heads of rows 0 to 11 read the one 64-column block; each packs from its own
         // source column. Swapped, every query row of those tasks attends with the other head.
         std::vector<KernelCommand*> packs;
         for (KernelCommand* command : commands_of(schedule, plan, "attention", kernels::ATTENTION_PACK_QUERY_F16_C16)) {
           if (command->metadata.at("row_start") == "0") packs.push_back(command);
         }
         ASSERT_EQ(packs.size(), 2U);
         std::swap(packs[0]->arguments[1], packs[1]->arguments[1]);
       }},
      {"one row shard's first residual add skipped",
       [&](Schedule& schedule) {
         for (KernelCommand* command : commands_of(schedule, plan, "residual add 1", kernels::ADD_F16_C16_TO_ROW_MAJOR)) {
           if (command->metadata.at("row_start") == "12") command->specialization.operation = "no_such_kernel";
         }
         // A command without a model stops the run; drop those commands instead.
         for (Phase& phase : schedule.phases) {
           if (auto* compute = phase.compute()) {
             std::erase_if(compute->commands, [](const KernelCommand& command) {
               return command.specialization.operation == "no_such_kernel";
             });
           }
         }
       }},
  };
  for (const Case& test : cases) {
    EncoderRunOptions options;
    options.mutations.schedule = test.mutate;
    const sim::Result<EncoderLayerRun> ran =
        run_encoder_layers(plan, c, input_of(c), deterministic_layers(c, 1), card(), options);
    ASSERT_TRUE(ran.has_value()) << test.name << ": " << ran.error();
    EXPECT_FALSE(ran->comparison.bits_equal) << test.name;
    ASSERT_TRUE(ran->reference.has_value());
    EXPECT_FALSE(ran->reference->within) << test.name << ": |difference| " << ran->reference->largest_absolute
                                         << " against the bound " << ran->reference->bound;
  }
}

TEST(EncoderLayerRuns, the_time_split_covers_the_whole_run) {
  const EncoderLayerRun ran = run(small_layer(), 1);
  const std::vector<LayerTimePart> parts = split_layer_time(plan_of(small_layer(), 1), ran.report);
  std::uint64_t cycles = 0;
  for (const LayerTimePart& part : parts) {
    cycles += part.cycles;
    EXPECT_GT(part.cycles, 0U) << part.part;
  }
  EXPECT_EQ(cycles, ran.report.total_cycles);
}

}  // namespace
}  // namespace ovu::runs
