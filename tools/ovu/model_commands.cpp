// `ovu import` and `ovu compile`: graphs read from ONNX model files.
#include <bit>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "ovu/compile.hpp"
#include "ovu/encoder/reference.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/layer/encoder_layer.hpp"
#include "ovu/onnx/encoder_layer.hpp"
#include "ovu/onnx/import.hpp"
#include "ovu/runs/encoder_layer.hpp"
#include "ovu/sim/data.hpp"
#include "planned_output.hpp"
#include "progress.hpp"
#include "summary.hpp"

namespace ovu::tool {

namespace {

// Options shared by `ovu import` and `ovu compile`. Each command builds its own instance and uses
// only its fields, as the field comments mark.
struct ModelCommand {
  std::string model_path;
  std::optional<std::string> json_path;  // ovu import: the graph as JSON
  CompilerOptions options;               // ovu compile
  PlannedOutput output;                  // ovu compile
  bool run = false;                      // ovu compile: evaluate on the host with deterministic inputs
};

// The model, its notes printed to `out`; on failure the error (and what ovu imports) to `err`.
std::optional<ImportedModel> read_model(const ModelCommand& command, std::ostream& out, std::ostream& err) {
  // On failure the list of supported operators is printed only when the error names no node, that
  // is when it is not tied to one operation.
  auto imported = import_onnx(std::filesystem::path(command.model_path));
  if (!imported) {
    fmt::print(err, "error: {}\n", to_string(imported.error()));
    if (imported.error().node.empty()) fmt::print(err, "note: ovu imports {}\n", supported_onnx_operators());
    return std::nullopt;
  }
  std::size_t values = 0;
  // Counts weight values across all weight tensors, so a 64×64 matrix and a 64-element vector give
  // 4160.
  for (const auto& [id, weight] : imported->weights) values += weight.size();
  fmt::print(out, "model: {}: {} tensors ({} weight values), {} operations, {} outputs\n", command.model_path,
             imported->graph.tensors.size(), values, imported->graph.ops.size(), imported->graph.outputs.size());
  for (const std::string& note : imported->notes) fmt::print(out, "note: {}\n", note);
  out << '\n';
  // Moves the imported model out of the Result, avoiding a copy of the weights.
  return std::move(*imported);
}

// Builds the graph as ordered JSON, so keys keep the order written here. Kinds are printed through
// their stream operators. A tensor gets "producer" only when it has one, so graph inputs and
// weights carry no such key.
nlohmann::ordered_json graph_json(const Graph& graph) {
  nlohmann::ordered_json tensors = nlohmann::ordered_json::array();
  for (const Tensor& tensor : graph.tensors) {
    nlohmann::ordered_json entry{{"id", tensor.id.value},
                                 {"name", tensor.name},
                                 {"kind", fmt::format("{}", fmt::streamed(tensor.kind))},
                                 {"shape", tensor.shape}};
    if (tensor.producer) entry["producer"] = tensor.producer->value;
    tensors.push_back(std::move(entry));
  }
  nlohmann::ordered_json ops = nlohmann::ordered_json::array();
  for (const Op& op : graph.ops) {
    nlohmann::ordered_json inputs = nlohmann::ordered_json::array();
    for (TensorId input : op.inputs) inputs.push_back(input.value);
    ops.push_back({{"id", op.id.value},
                   {"name", op.name},
                   {"kind", fmt::format("{}", fmt::streamed(op.kind))},
                   {"inputs", std::move(inputs)},
                   {"output", op.output.value}});
  }
  nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
  for (TensorId id : graph.outputs) outputs.push_back(id.value);
  return {{"tensors", std::move(tensors)}, {"ops", std::move(ops)}, {"outputs", std::move(outputs)}};
}

// Prints the graph and, with --json, writes it as JSON indented by two. The stream is checked
// after writing, so a file that cannot be opened or a write that fails both give EXIT_FAILED.
int run_import(const ModelCommand& command, std::ostream& out, std::ostream& err) {
  const auto model = read_model(command, out, err);
  if (!model) return EXIT_FAILED;
  print_graph(out, model->graph);
  if (!command.json_path) return EXIT_OK;
  std::ofstream file(*command.json_path);
  file << graph_json(model->graph).dump(2) << '\n';
  if (!file) {
    fmt::print(err, "error: cannot write {}\n", *command.json_path);
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

// Deterministic inputs (value i is ((i mod 32) - 9) / 16), the graph evaluated on the host, and a
// checksum of each output.
int evaluate_on_host(const ImportedModel& model, std::ostream& out, std::ostream& err) {
  // Starts from the model's weights and fills every unproduced tensor that has no weights. Tensors
  // larger than REFERENCE_MEMORY_LIMIT allows are left out, and reference::evaluate then decides
  // what to do with them.
  std::map<TensorId, std::vector<float>> values = model.weights;
  for (const Tensor& tensor : model.graph.tensors) {
    if (tensor.producer || values.contains(tensor.id) || tensor.elements() > REFERENCE_MEMORY_LIMIT / sizeof(float)) {
      continue;
    }
    std::vector<float> input(tensor.elements());
    // The pattern repeats every 32 values: i = 0 gives -0.5625, i = 9 gives 0, i = 31 gives 1.375,
    // and i = 32 starts over at -0.5625.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 32) - 9.0F) / 16.0F;
    values[tensor.id] = std::move(input);
  }
  const auto evaluated = reference::evaluate(model.graph, values);
  if (!evaluated) {
    print_compile_error(err, evaluated.error());
    return EXIT_FAILED;
  }
  for (TensorId id : model.graph.outputs) {
    float checksum = 0.0F;
    // A plain float sum in element order, so the checksum depends on that order and on float
    // rounding.
    for (float value : (*evaluated)[id.value]) checksum = checksum + value;
    // The output's name is found by using the id's value as an index into `graph.tensors`; the
    // evaluated values are indexed the same way.
    fmt::print(out, "host evaluation: output {} ({} values), checksum {}\n", model.graph.tensors[id.value].name,
               (*evaluated)[id.value].size(), checksum);
  }
  return EXIT_OK;
}

// The encoder-layer planner's configuration for a recognised layer, when its dimensions fit it.
std::optional<EncoderLayerConfig> layer_config(const RecognisedEncoderLayer& layer, std::uint16_t tiles) {
  // Returns nothing when any dimension exceeds 65535, since the planner's fields are 16-bit. For
  // example, a hidden size of 70000 is refused. The layer-norm epsilon is passed as its raw float
  // bit pattern.
  const EncoderConfig& c = layer.config;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint16_t>::max();
  if (c.sequence > MAX || c.hidden > MAX || c.heads > MAX || c.feed_forward > MAX) return std::nullopt;
  EncoderLayerConfig config;
  config.sequence_length = static_cast<std::uint16_t>(c.sequence);
  config.hidden_size = static_cast<std::uint16_t>(c.hidden);
  config.attention_heads = static_cast<std::uint16_t>(c.heads);
  config.feed_forward_size = static_cast<std::uint16_t>(c.feed_forward);
  config.tile_count = tiles;
  config.epsilon_bits = std::bit_cast<std::uint32_t>(layer.epsilon);
  return config;
}

// The recognised layer on the simulated card: input rows drawn from seed 1 (FP16 values), the
// model's own weights and layer-norm rows. The output is compared bit for bit with the host
// evaluation in the kernels' numerics and, within the bound from FP16 storage, with the host
// evaluation of the imported graph on the same input. Exit 1 on a mismatch.
int run_imported_layer(const ImportedModel& model, const RecognisedEncoderLayer& layer,
                       const EncoderLayerConfig& config, const EncoderLayerPlan& plan, std::ostream& out,
                       std::ostream& err) {
  // The input is the same for every run: seed 1, shaped sequence × hidden, with values in FP16
  // format.
  const sim::Matrix input = sim::seeded_matrix(config.sequence_length, config.hidden_size, 1, sim::ElementFormat::F16);
  std::map<TensorId, std::vector<float>> values = model.weights;
  // The seeded input replaces the layer input's values, so the host evaluation and the card run
  // see the same data.
  values[layer.input] = input.values;
  const auto evaluated = reference::evaluate(model.graph, values);
  if (!evaluated) {
    print_compile_error(err, evaluated.error());
    return EXIT_FAILED;
  }
  const std::vector<runs::EncoderLayerValues> layers{{.weights = layer.weights,
                                                      .norm1_scale = layer.norm1_scale,
                                                      .norm1_shift = layer.norm1_bias,
                                                      .norm2_scale = layer.norm2_scale,
                                                      .norm2_shift = layer.norm2_bias}};
  runs::EncoderRunOptions options;
  // The imported graph's host result for the layer output; the run compares its own output against
  // it within the FP16 bound.
  options.reference_values = (*evaluated)[layer.output.value];
  // The stage is cancelled on failure and finished with the modeled cycle count on success.
  Stage stage("simulating the card", "simulated");
  const auto ran = runs::run_encoder_layers(plan, config, input, layers, exchange::Topology::k770(), options);
  if (!ran) {
    stage.cancel();
    fmt::print(err, "error: the run failed: {}\n", to_string(ran.error()));
    return EXIT_FAILED;
  }
  stage.finish({log::field("cycles", ran->report.total_cycles)});
  fmt::print(out, "\nrun (seed 1): against the host evaluation in the kernels' numerics: {}\n",
             runs::describe(ran->comparison, ran->got.values.size()));
  // True by default: with no reference comparison, only the bit-for-bit check decides the exit
  // status.
  bool within = true;
  if (ran->reference) {
    const runs::ReferenceComparison& reference = *ran->reference;
    within = reference.within;
    fmt::print(out, "against the host evaluation of the imported graph: {}\n", runs::describe(reference));
  } else {
    fmt::print(out, "against the host evaluation of the imported graph: not compared (the FP16 bound covers layer "
                    "norms without scale and shift only)\n");
  }
  const sim::RunReport& r = ran->report;
  fmt::print(out, "modeled cycles: {} ({} exchange, {} compute); simulated in {:.3f} s\n", r.total_cycles,
             r.exchange_cycles, r.compute_cycles, ran->simulation_seconds);
  return ran->comparison.bits_equal && within ? EXIT_OK : EXIT_FAILED;
}

// Plans a recognised encoder layer with the encoder-layer planner; nothing when the planner refuses
// it (the reason printed), so that the graph compiler plans it instead.
std::optional<int> plan_as_layer(const ModelCommand& command, const ImportedModel& model,
                                 const RecognisedEncoderLayer& layer, std::ostream& out, std::ostream& err) {
  const auto config = layer_config(layer, command.options.tile_count);
  // When the dimensions do not fit 16 bits, a graph error with that message is built, so that both
  // kinds of refusal take the same reporting path below.
  const auto plan = config ? plan_encoder_layer(*config) : Result<EncoderLayerPlan>(graph_error("dimensions past 65535"));
  if (!plan) {
    fmt::print(out, "planned by: the graph compiler (an encoder layer the encoder-layer planner refuses: {})\n\n",
               to_string(plan.error()));
    // Nothing here means the planner refused the layer and the caller goes on with the graph
    // compiler. Any number, including a failure status, means the layer was handled.
    return std::nullopt;
  }
  const EncoderConfig& c = layer.config;
  fmt::print(out,
             "planned by: the encoder-layer planner (an encoder layer: sequence {}, hidden {}, {} heads, feed-forward "
             "{}; FP16 storage, {} tiles)\n",
             c.sequence, c.hidden, c.heads, c.feed_forward, config->tile_count);
  fmt::print(out, "stages: {}, seams: {} (every operator reads the previous one's result on the card)\n",
             plan->stages.size(), plan->seams.size());
  print_schedule_totals(out, plan->schedule);
  // Unlike `ovu mlp`, no tensor names are passed on when the schedule is written.
  const int lowered = lower_verify_and_write(plan->schedule, command.output, out, err);
  // The card run happens only when lowering, verification and writing succeeded and --run was
  // given.
  if (lowered != EXIT_OK || !command.run) return lowered;
  return run_imported_layer(model, layer, *config, *plan, out, err);
}

// Tries the encoder-layer planner first when the graph is recognised as an encoder layer. When
// that planner refuses, or the graph is not one, it compiles the whole graph, prints the schedule
// and lowers it. With --run it then evaluates the graph on the host.
int run_compile(const ModelCommand& command, std::ostream& out, std::ostream& err) {
  const auto model = read_model(command, out, err);
  if (!model) return EXIT_FAILED;
  const auto layer = recognise_encoder_layer(model->graph, model->weights);
  if (layer) {
    // Whatever status the layer path returns is final; only a refusal falls through to the graph
    // compiler.
    if (const auto planned = plan_as_layer(command, *model, *layer, out, err)) return *planned;
  } else {
    fmt::print(out, "planned by: the graph compiler (not an encoder layer: {})\n\n", layer.error());
  }
  print_graph(out, model->graph);
  const auto schedule = compile(model->graph, command.options);
  // The compiler refusing the graph is mapped to an exit status by report_plan_error.
  if (!schedule) return report_plan_error(schedule.error(), err);
  out << '\n';
  print_schedule(out, model->graph, *schedule);
  const int lowered = lower_verify_and_write(*schedule, command.output, out, err);
  if (lowered != EXIT_OK || !command.run) return lowered;
  out << '\n';
  // Host evaluation takes the place of a card run for compiled graphs, and its status is the
  // command's result.
  const int evaluated = evaluate_on_host(*model, out, err);
  fmt::print(out, "run: a compiled graph schedule does not deliver every operand its kernels read, so it does not run "
                  "on the simulated card; the host evaluation above is the model's result\n");
  return evaluated;
}

// The positional model argument shared by both commands.
void add_model_argument(CLI::App& app, ModelCommand& command) {
  app.add_option("MODEL", command.model_path, "the ONNX model file")->required()->type_name("MODEL.onnx");
}

// Defines `ovu import`, with its own ModelCommand kept alive by the returned runner.
CommandRunner define_import_command(CLI::App& app) {
  auto command = std::make_shared<ModelCommand>();
  app.footer(
      "\nOutput: the model's size, what the import computes differently or leaves out (note: lines), and the\n"
      "graph's tensors and operations.\n"
      "\nExit status: 0 done; 1 the model cannot be read or imported, or the JSON file cannot be written;\n"
      "2 invalid options.\n"
      "\nExample: ovu import layer.onnx --json layer-graph.json");
  add_model_argument(app, *command);
  app.add_option("--json", command->json_path, "also write the graph (tensors, operations, outputs) as JSON to FILE")
      ->type_name("FILE");
  return [command](std::ostream& out, std::ostream& err) { return run_import(*command, out, err); };
}

// Defines `ovu compile`. The same ModelCommand type is used, but only its compile fields are bound
// here.
CommandRunner define_compile_command(CLI::App& app) {
  auto command = std::make_shared<ModelCommand>();
  app.footer(
      "\nOutput: which planner plans the model; for a transformer encoder layer the encoder-layer planner's\n"
      "schedule, otherwise the imported graph and the schedule the graph compiler makes of it; with --lower,\n"
      "--verify and --run the lowered programs, the verifier's findings and the run: an encoder layer runs\n"
      "on the simulated card and is compared bit for bit with the host evaluation in the kernels' numerics\n"
      "and, within a bound from FP16 storage, with the host evaluation of the imported graph; any other\n"
      "graph is evaluated on the host.\n"
      "\nExit status: 0 done; 1 the model cannot be imported, compiled or lowered, --verify finds an\n"
      "error, or the run's result differs; 2 invalid options or a graph the compiler refuses.\n"
      "\nExample: ovu compile layer.onnx --tiles 64 --lower --verify --run");
  add_model_argument(app, *command);
  // 1 to 1472 tiles, the whole card.
  app.add_option("--tiles", command->options.tile_count, "tiles the schedule may use, 1 to 1472 (the whole card)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1472));
  add_planned_output_options(app, command->output);
  app.add_flag("--run", command->run,
               "run the model: an encoder layer on the simulated card, compared with the host evaluation; any other "
               "graph evaluated on the host with deterministic inputs, each output's checksum printed");
  return [command](std::ostream& out, std::ostream& err) { return run_compile(*command, out, err); };
}

const CommandRegistration import_registration{
    "import", "Read an ONNX model into a graph and print it: inputs, weights, operations and outputs.",
    define_import_command};

const CommandRegistration compile_registration{
    "compile",
    "Read an ONNX model, compile its graph into a schedule for the tiles and print it; optionally lower,\n"
    "verify and evaluate it.",
    define_compile_command};

}  // namespace

}  // namespace ovu::tool
