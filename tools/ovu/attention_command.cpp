// `ovu attention`: plans one flash attention operator and summarises the plan; optionally lowers
// it to per-tile programs, verifies it and writes it as JSON.
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "ovu/io/schedule_json.hpp"
#include "host_heap.hpp"
#include "planned_output.hpp"
#include "lowering_summary.hpp"
#include "ovu/attention/flash_attention.hpp"
#include "ovu/exchange/topology.hpp"
#include "run_option.hpp"
#include "schedule_file.hpp"
#include "verify_option.hpp"

namespace ovu::tool {

namespace {

// The options CLI11 parses into this record, read once by run_attention.
struct AttentionCommand {
  // A zero query_sequence_length means the same as sequence_length, and zero block rows leave the
  // size to the planner; the data window defaults to [0xa0000, 0xe8000).
  FlashAttentionConfig config{.batch_size = 1,
                              .query_sequence_length = 0,
                              .sequence_length = 128,
                              .hidden_size = 768,
                              .attention_heads = 16,
                              .query_block_rows = 0,
                              .key_block_rows = 0,
                              .tile_count = 1472,
                              .data_base = 0xa0000,
                              .data_limit = 0xe8000};
  // Filled by add_planned_output_options and add_run_options respectively.
  PlannedOutput output;
  RunRequest run;
};

using Json = nlohmann::ordered_json;

// Tensor ids are written as their raw values, and ordered_json keeps the keys in the order given
// here.
Json plan_json(const FlashAttentionPlan& plan) {
  Json tasks = Json::array();
  for (const AttentionTaskPlacement& t : plan.tasks) {
    tasks.push_back(Json{{"batch", t.batch},
                         {"head", t.head},
                         {"query_row_start", t.query_row_start},
                         {"query_rows", t.query_rows},
                         {"tile", t.tile},
                         {"query", t.query.value},
                         {"accumulator", t.accumulator.value},
                         {"scores", t.scores.value},
                         {"weights", t.weights.value},
                         {"output", t.output.value},
                         {"query_address", t.query_address},
                         {"accumulator_address", t.accumulator_address},
                         {"scores_address", t.scores_address},
                         {"weights_address", t.weights_address},
                         {"output_address", t.output_address}});
  }
  Json blocks = Json::array();
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    blocks.push_back(Json{{"batch", kv.batch},
                          {"head", kv.head},
                          {"key_row_start", kv.key_row_start},
                          {"key_rows", kv.key_rows},
                          {"tile", kv.tile},
                          {"key_tensor", kv.key_tensor.value},
                          {"value_tensor", kv.value_tensor.value},
                          {"key_address", kv.key_address},
                          {"value_address", kv.value_address},
                          {"matrix_size", kv.matrix_size}});
  }
  // Per-plan sizes come first, then one object per task and one per key/value block, in plan
  // order.
  return Json{{"head_dimension", plan.head_dimension},
              {"padded_head_dimension", plan.padded_head_dimension},
              {"query_block_rows", plan.query_block_rows},
              {"key_block_rows", plan.key_block_rows},
              {"key_block_columns", plan.key_block_columns},
              {"tasks", tasks},
              {"key_values", blocks}};
}

// Tensor names for the document, --show and findings: Q, K, V and O blocks by batch, head and rows,
// and each task's working buffers.
io::DocumentNames attention_names(const FlashAttentionPlan& plan) {
  io::DocumentNames names;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    // Row ranges are half-open: a task starting at row 32 with 16 rows is named rows 32..48.
    const std::string where = fmt::format("[batch {}, head {}, rows {}..{}]", t.batch, t.head, t.query_row_start,
                                          t.query_row_start + t.query_rows);
    names.tensors.emplace(t.query, "Q" + where);
    names.tensors.emplace(t.accumulator, "accumulator" + where);
    names.tensors.emplace(t.scores, "scores" + where);
    names.tensors.emplace(t.weights, "weights" + where);
    names.tensors.emplace(t.output, "O" + where);
  }
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    const std::string where = fmt::format("[batch {}, head {}, rows {}..{}]", kv.batch, kv.head, kv.key_row_start,
                                          kv.key_row_start + kv.key_rows);
    names.tensors.emplace(kv.key_tensor, "K" + where);
    names.tensors.emplace(kv.value_tensor, "V" + where);
  }
  return names;
}

// Prints dimensions and block sizes, task and block counts, phase totals, and then a table of
// per-tile byte use.
void print_plan(std::ostream& out, const FlashAttentionConfig& config, const FlashAttentionPlan& plan) {
  // Zero means the query sequence equals the key/value sequence, as in the planner's config.
  const std::uint16_t queries = config.query_sequence_length != 0 ? config.query_sequence_length
                                                                  : config.sequence_length;
  // Widened before multiplying: both are 16-bit, and their product (up to 65535 × 65535) would
  // overflow int.
  const std::size_t pairs = std::size_t{config.batch_size} * config.attention_heads;
  fmt::print(out, "attention: batch {}, queries {}, keys/values {}, hidden {}, heads {}, tiles {}\n",
             config.batch_size, queries, config.sequence_length, config.hidden_size, config.attention_heads,
             config.tile_count);
  fmt::print(out, "head dimension {} (padded {}), query blocks of {} rows, key blocks of {} rows ({} columns)\n\n",
             plan.head_dimension, plan.padded_head_dimension, plan.query_block_rows, plan.key_block_rows,
             plan.key_block_columns);

  // Counts the tasks whose rows fill a whole query block; the rest are reported as shorter.
  const std::size_t full_tasks = static_cast<std::size_t>(std::ranges::count_if(
      plan.tasks, [&](const AttentionTaskPlacement& t) { return t.query_rows == plan.query_block_rows; }));
  // The tile range ends at the last task's tile. The per batch/head count is integer division by
  // pairs, which the option ranges keep at least 1.
  fmt::print(out, "tasks: {} on tiles 0-{} ({} per batch/head; {} of {} rows, {} shorter)\n", plan.tasks.size(),
             plan.tasks.empty() ? 0 : plan.tasks.back().tile, plan.tasks.size() / pairs, full_tasks,
             plan.query_block_rows, plan.tasks.size() - full_tasks);
  const std::size_t blocks_per_head = plan.key_values.size() / pairs;
  // The matrix size shown is the first block's.
  const std::uint32_t matrix = plan.key_values.empty() ? 0 : plan.key_values.front().matrix_size;
  fmt::print(out, "key/value blocks: {} per head, {} in all, {} bytes per key or value matrix\n", blocks_per_head,
             plan.key_values.size(), matrix);

  std::size_t exchanges = 0;
  std::size_t transfers = 0;
  std::uint64_t transfer_bytes = 0;
  std::size_t commands = 0;
  // Any phase that is not an exchange is treated as compute, and its command count is added.
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      ++exchanges;
      transfers += exchange->transfers.size();
      for (const Transfer& t : exchange->transfers) transfer_bytes += t.bytes;
    } else {
      commands += phase.compute()->commands.size();
    }
  }
  // One round per key/value block of a head.
  fmt::print(out, "rounds: {} (exchange, scores, softmax, weighted values, merge), then the FP16 conversion\n",
             blocks_per_head);
  fmt::print(out, "phases: {} ({} exchange, {} compute); {} transfers of {} bytes in all; {} kernel commands\n",
             plan.schedule.phases.size(), exchanges, plan.schedule.phases.size() - exchanges, transfers,
             transfer_bytes, commands);
  fmt::print(out, "allocations: {}\n", plan.schedule.allocations.size());

  // Per-tile data bytes: how many tiles use each amount of the window.
  std::map<std::uint32_t, std::size_t> tiles_by_bytes;
  // A histogram of peak bytes: the key is a byte count and the value is how many tiles peak at it.
  for (const auto& [tile, bytes] : plan.schedule.peak_sram) ++tiles_by_bytes[bytes];
  fmt::print(out, "\nper-tile bytes in the data window [0x{:x}, 0x{:x}) ({} bytes): {} tiles hold data\n",
             config.data_base, config.data_limit, config.data_limit - config.data_base, plan.schedule.peak_sram.size());
  // Nothing more is printed when no tile holds data.
  if (tiles_by_bytes.empty()) return;
  fmt::print(out, "{:>10}  {:>5}\n", "bytes", "tiles");
  // With more than 12 distinct sizes, only the six smallest and six largest are listed, with ...
  // between them. For 20 sizes that is rows 0-5, then ..., then rows 14-19.
  constexpr std::size_t SHOWN = 12;
  std::size_t row = 0;
  for (const auto& [bytes, tiles] : tiles_by_bytes) {
    // Many distinct sizes: the smallest and the largest few.
    if (tiles_by_bytes.size() > SHOWN && row == SHOWN / 2) fmt::print(out, "{:>10}\n", "...");
    // Row 14 is the first of the last six when there are 20 sizes, since 20 − 12 / 2 = 14.
    if (tiles_by_bytes.size() <= SHOWN || row < SHOWN / 2 || row >= tiles_by_bytes.size() - SHOWN / 2) {
      fmt::print(out, "{:>10}  {:>5}\n", bytes, tiles);
    }
    ++row;
  }
}

int run_attention(const AttentionCommand& command, std::ostream& out, std::ostream& err) {
  // A planning error is passed to report_plan_error, whose return becomes the exit status.
  Result<FlashAttentionPlan> plan = run_plan_stage([&] { return plan_flash_attention(command.config); });
  if (!plan) {
    return report_plan_error(plan.error(), err);
  }
  print_plan(out, command.config, *plan);
  // The document is the schedule's, then the placements.
  const DocumentExtras extras{.what = "attention plan JSON", .members = [&](io::JsonWriter& writer) {
                                writer.key("attention");
                                writer.value(plan_json(*plan));
                              }};
  // Names are built only when the output options ask to show them; otherwise an empty set is
  // passed.
  const int written =
      lower_verify_and_write(plan->schedule, command.output, out, err,
                             command.output.shows_names() ? attention_names(*plan) : io::DocumentNames{}, extras);
  // The status from writing goes to run_if_requested with the run options; the run itself uses the
  // k770 topology and this command's config.
  const int status = run_if_requested(
      written, command.run,
      [&](const runs::RunOptions& options) {
        return runs::run_flash_attention(*plan, command.config, exchange::Topology::k770(), options);
      },
      plan->schedule, out, err);
  // The plan is moved away after its last use, so nothing below may read it.
  keep_until_exit(std::move(plan));
  return status;
}

CommandRunner define_attention_command(CLI::App& app) {
  // Shared so that the returned runner owns the options, whose fields CLI11 binds by reference and
  // fills after this function returns.
  auto command = std::make_shared<AttentionCommand>();
  app.footer(
      "\nOutput: the block sizes, the query tasks (one per tile), the key/value blocks per head, the rounds,\n"
      "the phases and the bytes each tile uses in the data window. Each round streams one key/value block\n"
      "to every task; blocks are at most 16592 bytes so that each crosses the fabric in one transfer.\n"
      "Addresses may be given in decimal or as 0x-prefixed hexadecimal.\n"
      "\n"
      "With --run the plan runs on the simulated card with query, key and value rows drawn from --seed,\n"
      "and the output is compared bit for bit with the host evaluation; the modeled cycles and\n"
      "utilisation follow.\n"
      "\n"
      "Exit status: 0 done; 1 the plan does not fit tile SRAM, does not lower, fails verification, its\n"
      "--run result differs from the host evaluation or cannot run, or the JSON file cannot be written;\n"
      "2 invalid options or attention dimensions.\n"
      "\n"
      "Example: ovu attention --batch 8 --sequence 256 --hidden 1024 --heads 16 --lower --verify");
  auto& config = command->config;
  // Each 16-bit option accepts values from its minimum to 65535 and shows its default in help.
  const auto u16 = [&](const std::string& name, std::uint16_t& field, int minimum, const std::string& help) {
    app.add_option(name, field, help)->capture_default_str()->check(CLI::Range(minimum, 65535));
  };
  u16("--batch", config.batch_size, 1, "independent sequences");
  u16("--sequence", config.sequence_length, 1, "key/value rows per sequence");
  u16("--query-sequence", config.query_sequence_length, 0,
      "query rows per sequence; 0 means equal to --sequence, otherwise at least 6");
  u16("--hidden", config.hidden_size, 1, "model width; a multiple of --heads");
  u16("--heads", config.attention_heads, 1, "attention heads");
  u16("--query-block-rows", config.query_block_rows, 0,
      "query rows per task; 0 chooses the smallest size that gives every task its own tile");
  u16("--key-block-rows", config.key_block_rows, 0,
      "key rows per key/value block; 0 chooses a size that fits one transfer with little padding");
  // Accepts 1 to 1472 tiles; the default of 1472 is the whole card, as the help text says.
  app.add_option("--tiles", config.tile_count, "tiles the plan may use, 1 to 1472 (the whole card)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1472));
  // One validator serves both window bounds and accepts any 32-bit byte address.
  const auto address = whole_number_u32(0, "a byte address from 0x0 to 0xffffffff");
  // The default is shown in hexadecimal, as addresses are given in the help text.
  app.add_option("--data-base", config.data_base, "first byte of the per-tile data window; a multiple of 8")
      ->default_str(hex(config.data_base))
      ->check(address);
  app.add_option("--data-limit", config.data_limit, "end (exclusive) of the per-tile data window")
      ->default_str(hex(config.data_limit))
      ->check(address);
  add_planned_output_options(app, command->output,
                             "also write the schedule and the attention placements (and, with --lower, the lowered\n"
                             "programs) as JSON to FILE (format described in docs/schedule-json.md)");
  add_run_options(app, command->run);
  // The runner reads the options only when it is called, after parsing.
  return [command](std::ostream& out, std::ostream& err) { return run_attention(*command, out, err); };
}

// Ties the name "attention" and its description to define_attention_command.
const CommandRegistration attention_registration{
    "attention",
    "Plan multi-head flash attention (FP16 operands, FP32 accumulation) as one static schedule:\n"
    "query blocks as tasks on their own tiles, key/value blocks streamed to them round by round.",
    define_attention_command};

}  // namespace

}  // namespace ovu::tool
