// `ovu gemm`: plan one blocked matrix multiplication on the tiles, optionally lower and verify it.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "ovu/memory/policy.hpp"
#include "host_heap.hpp"
#include "planned_output.hpp"
#include "run_option.hpp"
#include "gemm_data_type_option.hpp"
#include "lowering_summary.hpp"
#include "ovu/gemm/blocked.hpp"
#include "schedule_file.hpp"
#include "verify_option.hpp"
#include "views.hpp"

namespace ovu::tool {

namespace {

struct GemmCommand {
  // The defaults give a 1024 x 1024 x 1024 product in FP32. row_block_dimension and data_type are
  // overwritten by run_gemm from the resolved blocking before planning.
  BlockedGemmConfig config{.rows = 1024,
                           .inner_dimension = 1024,
                           .columns = 1024,
                           .block_dimension = 64,
                           .inner_block_dimension = 32,
                           .row_block_dimension = 0,
                           .tile_count = 1472,
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = GemmDataType::f32()};
  // The text given to --data-type; resolve_gemm_blocking turns it into the config's data type, and
  // print_plan echoes it back.
  std::string data_type = "f32";
  // Range-checked to 1..65535 by its option, so it fits the 16-bit type.
  std::optional<std::uint16_t> row_block;  // chosen automatically when absent
  PlannedOutput output;
  RunRequest run;
};

// The number of waves: one more than the largest "wave" note of any command.
std::uint64_t count_waves(const Schedule& schedule) {
  // Waves are numbered from 0: a largest note of 3 gives 4 waves, and a schedule without wave
  // notes gives 0.
  std::uint64_t waves = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const KernelCommand& c : compute->commands) {
        if (const auto wave = c.metadata.find("wave"); wave != c.metadata.end()) {
          waves = std::max<std::uint64_t>(waves, std::stoull(std::string(wave->second)) + 1);
        }
      }
    }
  }
  return waves;
}

std::string row_span(const std::vector<BlockPlacement>& blocks) {
  // Needs at least one block. Example: row blocks of 64, 64 and 60 rows print "60..64"; if every
  // block has 64 rows it prints "64".
  const auto [fewest, most] = std::ranges::minmax(blocks, {}, &BlockPlacement::rows);
  return fewest.rows == most.rows ? fmt::format("{}", most.rows) : fmt::format("{}..{}", fewest.rows, most.rows);
}

std::string grid(const std::vector<BlockPlacement>& blocks) {
  std::set<std::uint16_t> rows;
  // Sets count distinct block rows and columns. Example: 12 blocks over 4 rows and 3 columns print
  // "4 x 3 = 12", and the last figure is always the block count rather than the product.
  std::set<std::uint16_t> columns;
  for (const BlockPlacement& b : blocks) {
    rows.insert(b.block_row);
    columns.insert(b.block_column);
  }
  return fmt::format("{} x {} = {}", rows.size(), columns.size(), blocks.size());
}

void print_plan(std::ostream& out, const GemmCommand& command, const BlockedGemmPlan& plan) {
  const BlockedGemmConfig& c = command.config;
  const Schedule& s = plan.schedule;
  fmt::print(out, "gemm: C ({} x {}) = A ({} x {}) x B ({} x {}), data type {}\n", c.rows, c.columns, c.rows,
             c.inner_dimension, c.inner_dimension, c.columns, command.data_type);
  fmt::print(out, "blocking: {} columns per block, inner blocks of {}, row block {} ({}), {} tiles, window 0x{:x}..0x{:x}\n",
             c.block_dimension, c.inner_block_dimension, c.row_block_dimension,
             command.row_block ? "given" : "chosen", c.tile_count, c.data_base, c.data_limit);
  fmt::print(out, "blocks: A {}, B {}, C {} (row blocks of {} rows)\n", grid(plan.left), grid(plan.right),
             grid(plan.output), row_span(plan.output));
  fmt::print(out, "waves: {}\n", count_waves(s));
  print_schedule_totals(out, s);
}

// Takes the command by non-const reference because the resolved blocking is written back into its
// config.
int run_gemm(GemmCommand& command, std::ostream& out, std::ostream& err) {
  BlockedGemmConfig& config = command.config;
  const std::optional<GemmBlocking> blocking =
      resolve_gemm_blocking(command.data_type, command.row_block, config, "columns", err);
  // A data type or row block that cannot be resolved is a usage error (exit 2).
  if (!blocking) return EXIT_USAGE;
  config.data_type = blocking->data_type;
  config.row_block_dimension = blocking->row_block;
  Result<BlockedGemmPlan> plan = run_plan_stage([&] { return plan_blocked_gemm(config); });
  if (!plan) {
    // report_plan_error chooses the exit code for a plan that cannot be made.
    return report_plan_error(plan.error(), err);
  }
  print_plan(out, command, *plan);
  // The A, B and C block names travel into the lowered and written documents, so blocks are
  // labelled by their matrix there.
  io::DocumentNames names;
  name_blocks(names, "A", plan->left);
  name_blocks(names, "B", plan->right);
  name_blocks(names, "C", plan->output);
  const int written = lower_verify_and_write(plan->schedule, command.output, out, err, names);
  // The status of lowering, verifying and writing is passed to run_if_requested together with the
  // run request, and its result is the command's exit code.
  const int status = run_if_requested(
      written, command.run,
      [&](const runs::RunOptions& options) {
        // The lambda captures plan and config by reference, so it must be called before the plan
        // is moved away below.
        return runs::run_blocked_gemm(*plan, config, exchange::Topology::k770(), options);
      },
      plan->schedule, out, err);
  // The plan is handed to keep_until_exit only after its last use by the run.
  keep_until_exit(std::move(plan));
  return status;
}

CommandRunner define_gemm_command(CLI::App& app) {
  auto command = std::make_shared<GemmCommand>();
  app.footer(
      "\nOutput: the blocking (A, B and C blocks), waves, phases, allocations, transfers, kernel commands\n"
      "and the largest resident data of one tile; with --lower also every exchange phase's slots and\n"
      "cycles and the tile programs; with --verify the verifier's findings. Addresses may be given in\n"
      "decimal or as 0x-prefixed hexadecimal.\n"
      "\n"
      "With --run the plan runs on the simulated card with inputs drawn from --seed, and the result is\n"
      "compared bit for bit with the host evaluation; the modeled cycles and utilisation follow.\n"
      "\n"
      "Exit status: 0 done; 1 the plan does not fit tile SRAM, does not lower, fails verification, its\n"
      "--run result differs from the host evaluation or cannot run, or a file cannot be written; 2 invalid options or GEMM dimensions.\n"
      "\n"
      "Example: ovu gemm --rows 2048 --inner 2048 --columns 2048 --data-type f16 --lower");
  BlockedGemmConfig& config = command->config;
  // Shared by every dimension option: 1 to 65535, the range of a 16-bit value.
  const auto dimension = CLI::Range(1, 65535);
  app.add_option("--rows", config.rows, "rows of A and C")->capture_default_str()->check(dimension);
  app.add_option("--inner", config.inner_dimension, "columns of A, rows of B")->capture_default_str()->check(dimension);
  app.add_option("--columns", config.columns, "columns of B and C")->capture_default_str()->check(dimension);
  app.add_option("--block", config.block_dimension, "columns of every B and C block: 64, or 128 for FP16")
      ->capture_default_str()
      ->check(dimension);
  app.add_option("--inner-block", config.inner_block_dimension,
                 "depth of every inner block: a multiple of 8 (FP32) or 16 (FP16)")
      ->capture_default_str()
      ->check(dimension);
  // No captured default: an absent value means the row block is chosen automatically.
  app.add_option("--row-block", command->row_block,
                 "rows per row block of A and C (balanced by the planner); chosen for the shortest critical path "
                 "when absent")
      ->check(dimension);
  app.add_option("--tiles", config.tile_count, "tiles the GEMM may use, 1 to 1472 (the whole card)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1472));
  app.add_option("--data-base", config.data_base, "start of the per-tile window of resident blocks (32-byte aligned)")
      ->default_str(hex(config.data_base))
      ->check(window_address(32, OVU21_MAX_DATA_LIMIT));
  app.add_option("--data-limit", config.data_limit, "end (exclusive) of that window; at most 0xe8000")
      ->default_str(hex(config.data_limit))
      ->check(window_address(1, OVU21_MAX_DATA_LIMIT));
  app.add_option("--data-type", command->data_type,
                 std::string(DATA_TYPE_HELP))
      ->capture_default_str();
  add_planned_output_options(app, command->output);
  add_run_options(app, command->run);
  // Like the encoder, the runner keeps the shared command alive and reads it only after parsing.
  return [command](std::ostream& out, std::ostream& err) { return run_gemm(*command, out, err); };
}

// Registration wraps define_gemm_command so that every INT or UINT option it declares also refuses
// a leading zero.
const CommandRegistration gemm_registration{
    "gemm",
    "Plan one blocked matrix multiplication C = A x B on the tiles (FP32, FP16, or FP16 with FP8\n"
    "weights), print its blocking, waves, phases and memory, and optionally lower and verify it.",
    define_gemm_command};

}  // namespace

}  // namespace ovu::tool
