// `ovu mlp`: plan a multi-layer perceptron of blocked GEMM layers, optionally lower and verify it.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "ovu/memory/policy.hpp"
#include "host_heap.hpp"
#include "planned_output.hpp"
#include "views.hpp"
#include "run_option.hpp"
#include "gemm_data_type_option.hpp"
#include "lowering_summary.hpp"
#include "ovu/mlp/mlp.hpp"
#include "schedule_file.hpp"
#include "verify_option.hpp"

namespace ovu::tool {

namespace {

// Options of `ovu mlp`. `config` holds the planner's defaults. Its `data_type` and
// `row_block_dimension` (0 here) are replaced in run_mlp by the values resolved from the
// `data_type` string and `row_block`.
struct MlpCommand {
  BlockedMlpConfig config{.batch = 512,
                          .width = 2048,
                          .layers = 8,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = 0,
                          .tile_count = 1472,
                          .data_base = 0xa0000,
                          .data_limit = 0xe8000,
                          .data_type = GemmDataType::f32()};
  std::string data_type = "f32";
  std::optional<std::uint16_t> row_block;  // chosen automatically when absent
  PlannedOutput output;
  RunRequest run;
};

// Prints the shape, the blocking and the block counts, then the schedule totals. Waves of the last
// layer are the output blocks divided by tiles, rounded up: 1024 blocks on 1472 tiles give 1 wave,
// and 3000 blocks give 3. With no weight layers the weight-block count prints as 0.
void print_plan(std::ostream& out, const MlpCommand& command, const BlockedMlpPlan& plan) {
  const BlockedMlpConfig& c = command.config;
  const Schedule& s = plan.schedule;
  fmt::print(out, "mlp: {} layers of {} x {} on a {} x {} batch, data type {}\n", c.layers, c.width, c.width, c.batch,
             c.width, command.data_type);
  fmt::print(out, "blocking: {} columns per block, inner blocks of {}, row block {} ({}), {} tiles, window 0x{:x}..0x{:x}\n",
             c.block_dimension, c.inner_block_dimension, c.row_block_dimension, command.row_block ? "given" : "chosen",
             c.tile_count, c.data_base, c.data_limit);
  const std::size_t blocks = plan.output.size();
  fmt::print(out, "activation blocks: {} per layer; weight blocks: {} per layer; waves of the last layer: {}\n", blocks,
             plan.weights.empty() ? 0 : plan.weights.front().size(), (blocks + c.tile_count - 1) / c.tile_count);
  print_schedule_totals(out, s);
}

// Takes the command non-const because it writes the resolved data type and row block back into
// `config`. The planner and the run closure both read `config` afterwards.
int run_mlp(MlpCommand& command, std::ostream& out, std::ostream& err) {
  BlockedMlpConfig& config = command.config;
  // The first layer's GEMM: every layer has the same shape.
  const BlockedGemmConfig shape{.rows = config.batch,
                                .inner_dimension = config.width,
                                .columns = config.width,
                                .block_dimension = config.block_dimension,
                                .inner_block_dimension = config.inner_block_dimension,
                                .tile_count = config.tile_count,
                                .data_base = config.data_base,
                                .data_limit = config.data_limit};
  // Validates the data-type string and picks the row block when none was given, reporting problems
  // under the option name "--width". Failure means invalid options, so the exit is EXIT_USAGE.
  const std::optional<GemmBlocking> blocking =
      resolve_gemm_blocking(command.data_type, command.row_block, shape, "--width", err);
  if (!blocking) return EXIT_USAGE;
  // Must come before plan_blocked_mlp, which reads both fields from `config`.
  config.data_type = blocking->data_type;
  config.row_block_dimension = blocking->row_block;
  Result<BlockedMlpPlan> plan = run_plan_stage([&] { return plan_blocked_mlp(config); });
  // Planning errors, such as a plan that does not fit tile SRAM, are turned into an exit status by
  // report_plan_error.
  if (!plan) {
    return report_plan_error(plan.error(), err);
  }
  print_plan(out, command, *plan);
  // Names for the plan's blocks, passed on with the schedule when it is written: "input", then
  // "weights0", "weights1", … one per layer, then "output".
  io::DocumentNames names;
  name_blocks(names, "input", plan->input);
  for (std::size_t layer = 0; layer < plan->weights.size(); ++layer) {
    name_blocks(names, fmt::format("weights{}", layer), plan->weights[layer]);
  }
  name_blocks(names, "output", plan->output);
  // Lowering, verification and writing follow the --lower, --verify and output options. Their
  // status goes to run_if_requested along with the --run request.
  const int written = lower_verify_and_write(plan->schedule, command.output, out, err, names);
  const int status = run_if_requested(
      written, command.run,
      [&](const runs::RunOptions& options) {
        // The closure captures `plan` and `config` by reference, so it may only be called while
        // this frame is live, which holds within run_if_requested.
        return runs::run_blocked_mlp(*plan, config, exchange::Topology::k770(), options);
      },
      plan->schedule, out, err);
  // The status is computed first; the plan is then handed to keep_until_exit instead of being
  // destroyed at the end of this function.
  keep_until_exit(std::move(plan));
  return status;
}

CommandRunner define_mlp_command(CLI::App& app) {
  auto command = std::make_shared<MlpCommand>();
  app.footer(
      "\nOutput: the layers and their blocking, phases, allocations, transfers, kernel commands and the\n"
      "largest resident data of one tile; with --lower also every exchange phase's slots and cycles and\n"
      "the tile programs; with --verify the verifier's findings. Every layer but the last must finish\n"
      "in one wave (at most --tiles output blocks). Addresses may be decimal or 0x-hexadecimal.\n"
      "\n"
      "With --run the plan runs on the simulated card with inputs drawn from --seed, and the result is\n"
      "compared bit for bit with the host evaluation; the modeled cycles and utilisation follow.\n"
      "\n"
      "Exit status: 0 done; 1 the plan does not fit tile SRAM, does not lower, fails verification, its\n"
      "--run result differs from the host evaluation or cannot run, or a file cannot be written; 2 invalid options or MLP dimensions.\n"
      "\n"
      "Example: ovu mlp --batch 96 --width 256 --layers 3 --tiles 64 --lower --verify");
  BlockedMlpConfig& config = command->config;
  // 1 to 65535 keeps each dimension within the 16-bit fields of the configuration.
  const auto dimension = CLI::Range(1, 65535);
  app.add_option("--batch", config.batch, "rows of the activations")->capture_default_str()->check(dimension);
  app.add_option("--width", config.width, "columns of the activations and both dimensions of every layer")
      ->capture_default_str()
      ->check(dimension);
  app.add_option("--layers", config.layers, "number of layers")->capture_default_str()->check(dimension);
  app.add_option("--block", config.block_dimension, "columns of every weight and output block: 64, or 128 for FP16")
      ->capture_default_str()
      ->check(dimension);
  app.add_option("--inner-block", config.inner_block_dimension,
                 "depth of every inner block: a multiple of 8 (FP32) or 16 (FP16)")
      ->capture_default_str()
      ->check(dimension);
  app.add_option("--row-block", command->row_block,
                 "rows per row block of the activations; chosen for the shortest critical path when absent")
      ->check(dimension);
  app.add_option("--tiles", config.tile_count, "tiles the MLP may use, 1 to 1472 (the whole card)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1472));
  // The base is checked with 32 and the limit with 1, matching the 32-byte alignment the help text
  // asks of the base. Neither check compares base with limit.
  app.add_option("--data-base", config.data_base, "start of the per-tile window of resident blocks (32-byte aligned)")
      ->default_str(hex(config.data_base))
      ->check(window_address(32, OVU21_MAX_DATA_LIMIT));
  app.add_option("--data-limit", config.data_limit, "end (exclusive) of that window; at most 0xe8000")
      ->default_str(hex(config.data_limit))
      ->check(window_address(1, OVU21_MAX_DATA_LIMIT));
  // Any string is accepted here; resolve_gemm_blocking checks it when the command runs, so a bad
  // value exits 2.
  app.add_option("--data-type", command->data_type, std::string(DATA_TYPE_HELP))->capture_default_str();
  add_planned_output_options(app, command->output);
  add_run_options(app, command->run);
  return [command](std::ostream& out, std::ostream& err) { return run_mlp(*command, out, err); };
}

const CommandRegistration mlp_registration{
    "mlp",
    "Plan a multi-layer perceptron of blocked GEMM layers with fused GELU boundaries, print its layers,\n"
    "phases and memory, and optionally lower and verify it.",
    define_mlp_command};

}  // namespace

}  // namespace ovu::tool
