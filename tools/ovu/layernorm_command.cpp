// `ovu layernorm`: plans an FP16 affine layer norm over row shards and prints where everything goes.
#include <bit>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "host_heap.hpp"
#include "planned_output.hpp"
#include "lowering_summary.hpp"
#include "ovu/io/schedule_json.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/rowwise/layer_norm.hpp"
#include "run_option.hpp"
#include "schedule_file.hpp"
#include "verify_option.hpp"

namespace ovu::tool {
namespace {

// Defaults describe a full-card run: 729 rows of 1152 columns in 12-row shards over 1472 tiles, in
// the window from 0xa0000 to 0xe8000.
struct LayerNormCommand {
  AffineLayerNormConfig config{.rows = 729,
                               .columns = 1152,
                               .row_block_dimension = 12,
                               .tile_count = 1472,
                               .data_base = 0xa0000,
                               .data_limit = 0xe8000,
                               .epsilon_bits = 0};
  // Default epsilon 1e-6, printed alongside its q30 form.
  float epsilon = 1e-6F;
  PlannedOutput output;
  RunRequest run;
};

void print_plan(std::ostream& out, const LayerNormCommand& command, const AffineLayerNormPlan& plan) {
  const AffineLayerNormConfig& config = command.config;
  fmt::print(out,
             "affine layer norm: {} rows x {} columns, {} rows per shard, {} tiles, window 0x{:x}..0x{:x}, "
             "epsilon {} (q30 {})\n",
             config.rows, config.columns, config.row_block_dimension, config.tile_count, config.data_base,
             config.data_limit, command.epsilon, epsilon_q30(command.epsilon));
  fmt::print(out, "\nshards: {}\n", plan.input.size());
  fmt::print(out, "{:>5}  {:>5}  {:>11}  {:>6}  {:>9}  {:>6}  {:>9}\n", "shard", "tile", "rows", "tensor", "address",
             "output", "address");
  // Input and output shards are paired by index, so plan.output is read at every index of
  // plan.input.
  for (std::size_t i = 0; i < plan.input.size(); ++i) {
    const RowShardPlacement& in = plan.input[i];
    const RowShardPlacement& output = plan.output[i];
    fmt::print(out, "{:>5}  {:>5}  {:>11}  {:>6}  {:>9}  {:>6}  {:>9}\n", i, in.tile,
               fmt::format("{}..{}", in.row_start, in.row_start + in.rows), in.tensor.value, hex(in.address),
               output.tensor.value, hex(output.address));
  }
  // The owner tile is read from the first affine row.
  fmt::print(out, "\naffine block: owner tile {}\n", plan.affine.front().tile);
  for (const RowShardPlacement& row : plan.affine) {
    fmt::print(out, "  row {}: tensor {} at {}, {} bytes\n", row.row_start, row.tensor.value, hex(row.address),
               row.columns * 2U);
  }
  const Schedule& schedule = plan.schedule;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const Phase::Exchange* exchange = schedule.phases[p].exchange()) {
      fmt::print(out, "\nexchange phase {}: {} transfers\n", p, exchange->transfers.size());
      // Maps tensor and destination tile to the address where this phase stages it; it is rebuilt
      // for every exchange phase.
      std::map<std::pair<TensorId, std::uint16_t>, std::uint32_t> staged_at;
      for (const Allocation& allocation : schedule.allocations) {
        // staging_phase() compares equal to p only for allocations staged by this phase, so home
        // allocations never match.
        if (allocation.kind.staging_phase() == p) staged_at[{allocation.tensor, allocation.tile}] = allocation.address;
      }
      for (const Transfer& transfer : exchange->transfers) {
        fmt::print(out, "  tensor {}: tile {} -> tile {}, {} bytes, staged at {}\n", transfer.tensor.value,
                   transfer.source_tile, transfer.destination_tile, transfer.bytes,
                   hex(staged_at[{transfer.tensor, transfer.destination_tile}]));
      }
    } else if (const Phase::Compute* compute = schedule.phases[p].compute()) {
      fmt::print(out, "\ncompute phase {}: {} commands\n", p, compute->commands.size());
    }
  }
  fmt::print(out, "\nallocations: {}\n", schedule.allocations.size());
}

// One object per shard, with tile, row range, width, tensor id and address, in the shards' order.
nlohmann::ordered_json placements_json(const std::vector<RowShardPlacement>& shards) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RowShardPlacement& shard : shards) {
    list.push_back({{"tile", shard.tile},
                    {"row_start", shard.row_start},
                    {"rows", shard.rows},
                    {"columns", shard.columns},
                    {"tensor", shard.tensor.value},
                    {"address", shard.address}});
  }
  return list;
}

// The placements, after the schedule's own members (the document stays readable by `ovu verify`
// and `ovu lower`).
void write_placements(io::JsonWriter& writer, const AffineLayerNormPlan& plan) {
  // Written under "layer_norm" as extra members, so readers that know only the schedule's members
  // can skip them.
  writer.key("layer_norm");
  writer.begin_object();
  writer.key("input");
  writer.value(placements_json(plan.input));
  writer.key("affine");
  writer.value(placements_json(plan.affine));
  writer.key("output");
  writer.value(placements_json(plan.output));
  writer.end_object();
}

// Tensor names for the document, --show and findings: input and output row shards, the affine rows.
io::DocumentNames layer_norm_names(const AffineLayerNormPlan& plan) {
  io::DocumentNames names;
  // Names every shard of a list with its row range, end exclusive, for example "x[rows 0..12]".
  const auto name_shards = [&](std::string_view what, const std::vector<RowShardPlacement>& shards) {
    for (const RowShardPlacement& shard : shards) {
      names.tensors.emplace(shard.tensor, fmt::format("{}[rows {}..{}]", what, shard.row_start,
                                                      shard.row_start + shard.rows));
    }
  };
  name_shards("x", plan.input);
  name_shards("y", plan.output);
  for (const RowShardPlacement& row : plan.affine) {
    // As in the layer command, the row starting at 0 is the scale and the other is the shift.
    names.tensors.emplace(row.tensor, row.row_start == 0 ? "scale" : "shift");
  }
  return names;
}

int run_layernorm(LayerNormCommand& command, std::ostream& out, std::ostream& err) {
  // Must precede planning, because plan_affine_layer_norm_f16 reads epsilon_bits from the config.
  command.config.epsilon_bits = std::bit_cast<std::uint32_t>(command.epsilon);
  Result<AffineLayerNormPlan> plan = run_plan_stage([&] { return plan_affine_layer_norm_f16(command.config); });
  if (!plan) {
    return report_plan_error(plan.error(), err);
  }
  print_plan(out, command, *plan);
  // The callback runs while the document is being written, adding the placements after the
  // schedule's own members.
  const DocumentExtras extras{.members = [&](io::JsonWriter& writer) { write_placements(writer, *plan); }};
  const int written =
      lower_verify_and_write(plan->schedule, command.output, out, err,
                             command.output.shows_names() ? layer_norm_names(*plan) : io::DocumentNames{}, extras);
  // The lowering and writing status is handed on together with the run request and the closure
  // that performs the run on the k770 topology.
  const int status = run_if_requested(
      written, command.run,
      [&](const runs::RunOptions& options) {
        return runs::run_affine_layer_norm(*plan, command.config, exchange::Topology::k770(), options);
      },
      plan->schedule, out, err);
  // As in the layer command: kept until exit under the prepared heap, otherwise freed on return.
  keep_until_exit(std::move(plan));
  return status;
}

CommandRunner define_layernorm_command(CLI::App& app) {
  auto command = std::make_shared<LayerNormCommand>();
  app.footer(
      "\nThe activations (--rows x --columns FP16 values) are cut into shards of --rows-per-shard rows,\n"
      "shard s resident on tile s at --data-base. Each shard is normalised on its own tile; the affine\n"
      "block (scale and shift rows) lives on the tile with the least resident data and is sent once to\n"
      "every other shard tile. Output: the shards with input and output addresses, the owner tile, the\n"
      "transfers with their staging addresses, and with --lower a summary of the lowered programs.\n"
      "Addresses may be given in decimal or as 0x-prefixed hexadecimal.\n"
      "\n"
      "With --run the plan runs on the simulated card with activations and affine rows drawn from\n"
      "--seed, and the output is compared bit for bit with the host evaluation; the modeled cycles and\n"
      "utilisation follow.\n"
      "\n"
      "Exit status: 0 done; 1 the plan does not fit tile SRAM or does not lower, verification found\n"
      "errors, its --run result differs from the host evaluation or cannot run, or the JSON file cannot\n"
      "be written; 2 invalid options or configuration.\n"
      "\n"
      "Example: ovu layernorm --rows 4096 --columns 1024 --rows-per-shard 3 --lower --verify");
  LayerNormCommand& c = *command;
  // Unlike `ovu layer`, zero passes this check; rejecting empty shapes is left to the planner.
  const auto dimension = CLI::Range(0, 65535);
  app.add_option("--rows", c.config.rows, "rows of the activations")->capture_default_str()->check(dimension);
  app.add_option("--columns", c.config.columns, "columns of the activations, a multiple of 16")
      ->capture_default_str()
      ->check(dimension);
  app.add_option("--rows-per-shard", c.config.row_block_dimension, "rows in each shard (the last may hold fewer)")
      ->capture_default_str()
      ->check(dimension);
  app.add_option("--tiles", c.config.tile_count, "tiles of the schedule, 1 to 1472 (the whole card)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1472));
  const auto address = whole_number_u32(0, "a byte address from 0x0 to 0xffffffff");
  app.add_option("--data-base", c.config.data_base, "start of the SRAM window for shards, outputs and the affine block")
      ->default_str(hex(c.config.data_base))
      ->check(address);
  app.add_option("--data-limit", c.config.data_limit, "end (exclusive) of that window")
      ->default_str(hex(c.config.data_limit))
      ->check(address);
  // The kernel takes epsilon scaled by 2^30, which is why it must stay below 2^-10; this bound is
  // not checked at parse time.
  app.add_option("--epsilon", c.epsilon,
                 "the normaliser's epsilon, above 0 and below 2^-10 (the kernel takes it as epsilon x 2^30)")
      ->capture_default_str();
  // Replaces the default --json help so that it mentions the "layer_norm" member.
  add_planned_output_options(
      app, c.output,
      "also write the schedule, the placements and (with --lower) the lowered programs as JSON to FILE\n"
      "(format described in docs/schedule-json.md, with the placements under \"layer_norm\")");
  // Adds --run and its related options, which fill command.run for run_if_requested.
  add_run_options(app, c.run);
  return [command](std::ostream& out, std::ostream& err) { return run_layernorm(*command, out, err); };
}

const CommandRegistration layernorm_registration{
    "layernorm",
    "Plan an FP16 affine layer norm over row-sharded activations and print the shards, the owner of the\n"
    "affine block, the transfers and every address.",
    define_layernorm_command};

}  // namespace
}  // namespace ovu::tool
