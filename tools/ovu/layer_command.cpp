// `ovu layer`: compose transformer encoder layers from the operator planners into a single
// schedule, print their stages, and optionally lower, verify, write and run them.
#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/layer/encoder_layer.hpp"
#include "ovu/runs/encoder_layer.hpp"
#include "ovu/sim/data.hpp"
#include "host_heap.hpp"
#include "planned_output.hpp"
#include "progress.hpp"
#include "verify_option.hpp"
#include "views.hpp"

namespace ovu::tool {

namespace {

// Options of one `ovu layer` invocation; the CLI binds its fields by reference, and run_layer
// reads them after parsing.
struct LayerCommand {
  EncoderLayerConfig config{};
  // Kept as a float for the command line; run_layer copies its bit pattern into
  // config.epsilon_bits before planning.
  float epsilon = 1e-5F;
  // Number of encoder layers planned into one schedule, limited to 1 through 64 by the option
  // check.
  std::uint32_t layers = 1;
  bool run = false;
  // Seeds the input rows that --run draws; equal seeds give equal inputs.
  std::uint64_t seed = 1;
  PlannedOutput output;
};

struct Totals {
  std::size_t commands = 0;
  std::size_t transfers = 0;
};

// Sums commands and transfers over phases first through first+count-1, stopping at the end of the
// schedule. For example, first 10 and count 5 count phases 10 to 14, and a range running past the
// last phase counts only the phases that exist.
Totals totals_of(const Schedule& schedule, std::uint64_t first, std::uint64_t count) {
  Totals totals;
  for (std::uint64_t i = first; i < first + count && i < schedule.phases.size(); ++i) {
    // A phase is counted by its kind: its commands go to the compute total, its transfers to the
    // exchange total.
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
  // Finds the shard with the most rows for the summary line; with no activation shards it stays
  // null and 0 is printed.
  const RowShardPlacement* largest = nullptr;
  for (const RowShardPlacement& shard : plan.activations) {
    if (largest == nullptr || shard.rows > largest->rows) largest = &shard;
  }
  fmt::print(out, "activations: {} row shards of up to {} rows\n", plan.activations.size(),
             largest == nullptr ? 0 : largest->rows);
  fmt::print(out, "{:>5} {:<26} {:>7} {:>7} {:>10} {:>10} {:>8}\n", "layer", "stage", "phases", "from", "commands",
             "transfers", "weights");
  for (const LayerStage& stage : plan.stages) {
    const Totals totals = totals_of(s, stage.first_phase, stage.phase_count);
    // The table shows layers one-based (stage.layer + 1), and its weights column adds the stage's
    // weight blocks and layer-norm rows.
    fmt::print(out, "{:>5} {:<26} {:>7} {:>7} {:>10} {:>10} {:>8}\n", stage.layer + 1, stage.name, stage.phase_count,
               stage.first_phase, totals.commands, totals.transfers, stage.weights.size() + stage.affine.size());
  }
  const Totals all = totals_of(s, 0, s.phases.size());
  // Allocations that are not home are counted as exchange staging by subtraction, so the two
  // counts always add up to the total.
  const auto homes = std::ranges::count_if(s.allocations, [](const Allocation& a) { return a.kind.is_home(); });
  fmt::print(out, "total: {} phases, {} allocations ({} home, {} exchange staging), {} transfers, {} kernel commands\n",
             s.phases.size(), s.allocations.size(), homes, s.allocations.size() - static_cast<std::size_t>(homes),
             all.transfers, all.commands);
  if (plan.seams.empty()) {
    fmt::print(out, "seams: none; every operator reads the previous one's result on the card, and the host fills "
                    "only the input rows, the weights and the layer-norm parameters\n");
  } else {
    fmt::print(out, "seams ({}): where a result cannot feed the next operator, it is dropped and the host fills the "
                    "next operator's inputs\n",
               plan.seams.size());
  }
  // For each seam, the host fills the sum of its blocks and its shards.
  for (const LayerSeam& seam : plan.seams) {
    fmt::print(out, "  {} -> {}: {} results dropped, {} inputs filled by the host\n    ({})\n", seam.producer,
               seam.consumer, seam.dropped.size(), seam.host_blocks.size() + seam.host_shards.size(), seam.reason);
  }
}

// Runs the plan with input rows drawn from the seed, the deterministic weights in every layer and
// plain layer norms, and reports both comparisons and the modeled time.
int run_layers(const LayerCommand& command, const EncoderLayerPlan& plan, std::ostream& out, std::ostream& err) {
  const EncoderLayerConfig& c = command.config;
  // The encoder weights are derived from the same four dimensions as the layer, so the
  // deterministic weights match its shapes.
  const EncoderConfig encoder{.sequence = c.sequence_length,
                              .hidden = c.hidden_size,
                              .heads = c.attention_heads,
                              .feed_forward = c.feed_forward_size};
  Result<EncoderWeights> weights = EncoderWeights::deterministic(encoder);
  if (!weights) {
    print_compile_error(err, weights.error());
    return EXIT_FAILED;
  }
  // Every one of plan.layers layers gets a copy of the same values built from the deterministic
  // weights.
  const std::vector<runs::EncoderLayerValues> layers(plan.layers, runs::plain_layer_values(*weights, c.hidden_size));
  const sim::Matrix input = sim::seeded_matrix(c.sequence_length, c.hidden_size, command.seed, sim::ElementFormat::F16);
  // The progress stage is cancelled when the run fails and finished with the cycle count when it
  // succeeds.
  Stage stage("simulating the card", "simulated");
  const auto ran = runs::run_encoder_layers(plan, c, input, layers, exchange::Topology::k770());
  if (!ran) {
    stage.cancel();
    fmt::print(err, "error: the run failed: {}\n", to_string(ran.error()));
    return EXIT_FAILED;
  }
  stage.finish({log::field("cycles", ran->report.total_cycles)});
  const sim::RunReport& r = ran->report;
  fmt::print(out, "\nrun (seed {}, {} layer{}): against the host evaluation in the kernels' numerics: {}\n", command.seed,
             plan.layers, plan.layers == 1 ? "" : "s", runs::describe(ran->comparison, ran->got.values.size()));
  // Starts true, so that without a reference comparison only the bit-for-bit result decides the
  // exit status.
  bool within = true;
  if (ran->reference) {
    const runs::ReferenceComparison& reference = *ran->reference;
    within = reference.within;
    fmt::print(out, "against encoder_reference: {}\n", runs::describe(reference));
  }
  fmt::print(out, "modeled cycles: {} ({} exchange, {} compute); utilisation {:.1f}% of the card's multiply-add peak\n",
             r.total_cycles, r.exchange_cycles, r.compute_cycles, 100.0 * r.utilisation);
  for (const runs::LayerTimePart& part : runs::split_layer_time(plan, r)) {
    // Guards the percentage against a run of zero modeled cycles.
    fmt::print(out, "  {:<13} {:>12} cycles ({:>5.1f}%)\n", part.part, part.cycles,
               r.total_cycles == 0 ? 0.0 : 100.0 * static_cast<double>(part.cycles) / static_cast<double>(r.total_cycles));
  }
  fmt::print(out, "exchanged {} bytes; {} kernel invocations; simulated in {:.3f} s\n", r.payload_bytes,
             r.kernel_invocations, ran->simulation_seconds);
  // Success needs both the bit-exact match with the host evaluation and, when present, the
  // reference within its bound.
  return ran->comparison.bits_equal && within ? EXIT_OK : EXIT_FAILED;
}

// Tensor names for the document, --show and findings: the residual stream's row shards, every
// stage's weight blocks and layer-norm rows, by layer.
io::DocumentNames layer_names(const EncoderLayerPlan& plan) {
  io::DocumentNames names;
  for (const RowShardPlacement& shard : plan.activations) {
    // Row ranges are written with an exclusive end: a shard starting at row 12 with 12 rows is
    // named "x[rows 12..24]".
    names.tensors.emplace(shard.tensor, fmt::format("x[rows {}..{}]", shard.row_start, shard.row_start + shard.rows));
  }
  for (const LayerStage& stage : plan.stages) {
    // The prefix uses the zero-based stage.layer, whereas the printed table counts layers from 1.
    const std::string prefix = fmt::format("layer {} {}", stage.layer, stage.name);
    name_blocks(names, prefix + " W", stage.weights);
    for (const RowShardPlacement& row : stage.affine) {
      // The affine row that starts at row 0 is named the scale; any other row is named the shift.
      names.tensors.emplace(row.tensor, fmt::format("{} {}", prefix, row.row_start == 0 ? "scale" : "shift"));
    }
  }
  return names;
}

int run_layer(LayerCommand& command, std::ostream& out, std::ostream& err) {
  // The planner takes epsilon as its raw IEEE bits, so this copy must happen before
  // plan_encoder_layers reads the config.
  command.config.epsilon_bits = std::bit_cast<std::uint32_t>(command.epsilon);
  Result<EncoderLayerPlan> plan =
      run_plan_stage([&] { return plan_encoder_layers(command.config, command.layers); });
  if (!plan) {
    return report_plan_error(plan.error(), err);
  }
  print_plan(out, command.config, *plan);
  const int written = lower_verify_and_write(plan->schedule, command.output, out, err,
                                             command.output.shows_names() ? layer_names(*plan) : io::DocumentNames{});
  // The run goes ahead even when lowering, verifying or writing reported a failure.
  const int ran = command.run ? run_layers(command, *plan, out, err) : EXIT_OK;
  // Under the prepared heap the plan lives until exit and its many blocks are never freed one by
  // one; otherwise it is destroyed on return as usual.
  keep_until_exit(std::move(plan));
  // A failure from lowering or writing takes precedence over the run's status.
  return written != EXIT_OK ? written : ran;
}

CommandRunner define_layer_command(CLI::App& app) {
  // Shared ownership keeps the options alive in the returned runner after this function returns,
  // since the CLI options point into them.
  auto command = std::make_shared<LayerCommand>();
  app.footer(
      "\nOutput: every layer's stages in program order (phases, kernel commands, transfers and the parameter\n"
      "blocks the host fills) and the totals; every operator reads the previous one's result on the card.\n"
      "With --lower also every exchange phase's slots and cycles and the tile programs; with --verify the\n"
      "verifier's findings. With --run the layers run on the simulated card: input rows drawn from --seed,\n"
      "the deterministic encoder weights in every layer, layer norms with scale 1 and shift 0; the output\n"
      "rows are compared bit for bit with the host evaluation in the kernels' numerics and with\n"
      "encoder_reference within a bound derived from FP16 storage, and the modeled time is split over\n"
      "layer norm, projections, attention, feed-forward and the conversions between block forms.\n"
      "Addresses may be decimal or 0x-hexadecimal.\n"
      "\n"
      "Exit status: 0 done; 1 the layer does not fit tile SRAM, does not lower, fails verification, the\n"
      "JSON file cannot be written, or the run differs from the host evaluation or leaves the bound;\n"
      "2 invalid options or layer dimensions.\n"
      "\n"
      "Example: ovu layer --sequence 128 --hidden 256 --heads 4 --feed-forward 1024 --tiles 256 --lower --verify");
  EncoderLayerConfig& config = command->config;
  // The range check only bounds values to 16 bits; finer rules from the help text, such as at
  // least 12 rows or multiples of 64, are left to the planner.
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
  // Zero is allowed here, unlike the other dimensions, because it asks the GEMM tuning to choose
  // the row block.
  app.add_option("--row-block", config.row_block_dimension,
                 "rows per row shard and GEMM row block (at least 12); chosen by the GEMM tuning when 0")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--tiles", config.tile_count, "tiles the layer may use, 1 to 1472 (the whole card)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1472));
  // Accepts decimal or 0x-prefixed hexadecimal, as the footer states; defaults are shown in
  // hexadecimal.
  const auto address = whole_number_u32(0, "a byte address from 0x0 to 0xffffffff");
  app.add_option("--data-base", config.data_base, "start of the per-tile data window (8-byte aligned)")
      ->default_str(hex(config.data_base))
      ->check(address);
  app.add_option("--data-limit", config.data_limit, "end (exclusive) of that window; at most 0xe8000")
      ->default_str(hex(config.data_limit))
      ->check(address);
  // The epsilon's range is not checked at parse time.
  app.add_option("--epsilon", command->epsilon, "layer norm epsilon, positive and below 2^-10")->capture_default_str();
  app.add_option("--layers", command->layers, "layers in one schedule, each continuing the previous one's residual "
                                             "stream")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_flag("--run", command->run,
               "run the layers on the simulated card and compare with the host evaluation and encoder_reference");
  app.add_option("--seed", command->seed, "seed of the --run input rows")->capture_default_str();
  add_planned_output_options(app, command->output);
  return [command](std::ostream& out, std::ostream& err) { return run_layer(*command, out, err); };
}

// A namespace-scope registration object that ties the name "layer", its summary and
// define_layer_command together for the command table.
const CommandRegistration layer_registration{
    "layer",
    "Compose transformer encoder layers from the operator planners into a single schedule, print their\n"
    "stages, and optionally lower, verify and run them.",
    define_layer_command};

}  // namespace

}  // namespace ovu::tool
