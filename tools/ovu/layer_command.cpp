// `ovu layer`: compose one transformer encoder layer from the operator planners into a single
// schedule, print its stages and seams, and optionally lower, verify and write it.
#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "ovu/layer/encoder_layer.hpp"
#include "planned_output.hpp"
#include "verify_option.hpp"

namespace ovu::tool {

namespace {

struct LayerCommand {
  EncoderLayerConfig config{};
  float epsilon = 1e-5F;
  PlannedOutput output;
};

struct Totals {
  std::size_t commands = 0;
  std::size_t transfers = 0;
};

Totals totals_of(const Schedule& schedule, std::uint64_t first, std::uint64_t count) {
  Totals totals;
  for (std::uint64_t i = first; i < first + count && i < schedule.phases.size(); ++i) {
    if (const auto* compute = schedule.phases[i].compute()) totals.commands += compute->commands.size();
    if (const auto* exchange = schedule.phases[i].exchange()) totals.transfers += exchange->transfers.size();
  }
  return totals;
}

void print_plan(std::ostream& out, const EncoderLayerConfig& c, const EncoderLayerPlan& plan) {
  const Schedule& s = plan.schedule;
  fmt::print(out, "encoder layer: sequence {}, hidden {}, {} heads, feed-forward {}, FP16, {} tiles, window 0x{:x}..0x{:x}\n",
             c.sequence_length, c.hidden_size, c.attention_heads, c.feed_forward_size, c.tile_count, c.data_base,
             c.data_limit);
  const RowShardPlacement* largest = nullptr;
  for (const RowShardPlacement& shard : plan.activations) {
    if (largest == nullptr || shard.rows > largest->rows) largest = &shard;
  }
  fmt::print(out, "activations: {} row shards of up to {} rows\n", plan.activations.size(),
             largest == nullptr ? 0 : largest->rows);
  fmt::print(out, "{:<26} {:>7} {:>7} {:>10} {:>10} {:>8}\n", "stage", "phases", "from", "commands", "transfers",
             "weights");
  for (const LayerStage& stage : plan.stages) {
    const Totals totals = totals_of(s, stage.first_phase, stage.phase_count);
    fmt::print(out, "{:<26} {:>7} {:>7} {:>10} {:>10} {:>8}\n", stage.name, stage.phase_count, stage.first_phase,
               totals.commands, totals.transfers, stage.weights.size() + stage.affine.size());
  }
  const Totals all = totals_of(s, 0, s.phases.size());
  const auto homes = std::ranges::count_if(s.allocations, [](const Allocation& a) { return a.kind.is_home(); });
  fmt::print(out, "total: {} phases, {} allocations ({} home, {} exchange staging), {} transfers, {} kernel commands\n",
             s.phases.size(), s.allocations.size(), homes, s.allocations.size() - static_cast<std::size_t>(homes),
             all.transfers, all.commands);
  fmt::print(out, "seams ({}): where a result cannot feed the next operator, it is dropped and the host fills the "
                  "next operator's inputs\n",
             plan.seams.size());
  for (const LayerSeam& seam : plan.seams) {
    fmt::print(out, "  {} -> {}: {} results dropped, {} inputs filled by the host\n    ({})\n", seam.producer,
               seam.consumer, seam.dropped.size(), seam.host_blocks.size() + seam.host_shards.size(), seam.reason);
  }
}

int run_layer(LayerCommand& command, std::ostream& out, std::ostream& err) {
  command.config.epsilon_bits = std::bit_cast<std::uint32_t>(command.epsilon);
  const Result<EncoderLayerPlan> plan = run_plan_stage([&] { return plan_encoder_layer(command.config); });
  if (!plan) {
    return report_plan_error(plan.error(), err);
  }
  print_plan(out, command.config, *plan);
  return lower_verify_and_write(plan->schedule, command.output, out, err);
}

CommandRunner define_layer_command(CLI::App& app) {
  auto command = std::make_shared<LayerCommand>();
  app.footer(
      "\nOutput: the layer's stages in program order (phases, kernel commands, transfers and the parameter\n"
      "blocks the host fills), the totals, and the seams where one operator's result cannot feed the next;\n"
      "with --lower also every exchange phase's slots and cycles and the tile programs; with --verify the\n"
      "verifier's findings. Addresses may be decimal or 0x-hexadecimal.\n"
      "\n"
      "Exit status: 0 done; 1 the layer does not fit tile SRAM, does not lower, fails verification, or the\n"
      "JSON file cannot be written; 2 invalid options or layer dimensions.\n"
      "\n"
      "Example: ovu layer --sequence 128 --hidden 256 --heads 4 --feed-forward 1024 --tiles 256 --lower --verify");
  EncoderLayerConfig& config = command->config;
  const auto dimension = CLI::Range(1, 65535);
  app.add_option("--sequence", config.sequence_length, "rows of the activations (at least 12)")
      ->capture_default_str()
      ->check(dimension);
  app.add_option("--hidden", config.hidden_size, "model width, a multiple of 64")->capture_default_str()->check(dimension);
  app.add_option("--heads", config.attention_heads, "attention heads, dividing the model width")
      ->capture_default_str()
      ->check(dimension);
  app.add_option("--feed-forward", config.feed_forward_size, "feed-forward width, a multiple of 64")
      ->capture_default_str()
      ->check(dimension);
  app.add_option("--row-block", config.row_block_dimension,
                 "rows per row shard and GEMM row block (at least 12); chosen by the GEMM tuning when 0")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--tiles", config.tile_count, "tiles the layer may use, 1 to 1472 (the whole card)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1472));
  const auto address = whole_number_u32(0, "a byte address from 0x0 to 0xffffffff");
  app.add_option("--data-base", config.data_base, "start of the per-tile data window (8-byte aligned)")
      ->default_str(hex(config.data_base))
      ->check(address);
  app.add_option("--data-limit", config.data_limit, "end (exclusive) of that window; at most 0xe8000")
      ->default_str(hex(config.data_limit))
      ->check(address);
  app.add_option("--epsilon", command->epsilon, "layer norm epsilon, positive and below 2^-10")->capture_default_str();
  add_planned_output_options(app, command->output);
  return [command](std::ostream& out, std::ostream& err) { return run_layer(*command, out, err); };
}

const CommandRegistration registration{
    "layer",
    "Compose one transformer encoder layer from the operator planners into a single schedule, print its\n"
    "stages and seams, and optionally lower and verify it.",
    define_layer_command};

}  // namespace

}  // namespace ovu::tool
