/*
 * Runs `ovu encoder`: it builds the encoder graph from the configuration, compiles it into a
 * schedule and prints the graph. It can then evaluate a host reference before printing the
 * schedule, after which it lowers the schedule to per-tile programs and prints them. run_encoder
 * drives these steps in order and returns as soon as one fails. The reference and the simulated
 * run are helpers that print to `out` or `err` and report success. The verification and run
 * statuses are held while the summary JSON, trace, map and schedule JSON are written, in that
 * order, and any failed write returns EXIT_FAILED at once.
 */
#include "encoder_command.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "lowering_summary.hpp"
#include "ovu/compile.hpp"
#include "ovu/checked.hpp"
#include "ovu/encoder/reference.hpp"
#include "ovu/sim/run.hpp"
#include "planned_output.hpp"
#include "schedule_file.hpp"
#include "summary.hpp"
#include "summary_json.hpp"
#include "verify_option.hpp"

namespace ovu::tool {

namespace {

// Deterministic activations: value i is ((i mod 32) - 9) / 16.
std::vector<float> deterministic_input(std::size_t size) {
  std::vector<float> input(size);
  // Example: i = 0 gives -9/16 = -0.5625, i = 9 gives 0 and i = 31 gives 22/16 = 1.375; the
  // pattern repeats every 32 values.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 32) - 9.0F) / 16.0F;
  return input;
}

// Returns false after printing the error to `err`; run_encoder turns that into EXIT_FAILED.
bool print_reference(const EncoderConfig& config, std::ostream& out, std::ostream& err) {
  const auto weights = EncoderWeights::deterministic(config);
  if (!weights) {
    print_compile_error(err, weights.error());
    return false;
  }
  // The input is built here, so its size is checked here against the same host memory limit.
  const auto input_size = checked_mul(config.sequence, config.hidden);
  // An empty product means sequence times hidden overflowed. Either that or more floats than fit
  // in REFERENCE_MEMORY_LIMIT bytes is refused before the input vector is allocated.
  if (!input_size || *input_size > REFERENCE_MEMORY_LIMIT / sizeof(float)) {
    fmt::print(err, "error: {}\n", to_string(CompileError::graph("encoder reference exceeds the 4 GiB host memory limit")));
    return false;
  }
  Stage stage("evaluating the host reference", "evaluated the host reference");
  const auto output = encoder_reference(config, deterministic_input(*input_size), *weights);
  // The stage is finished with the output count only on success; cancel is called on both paths.
  if (output) stage.finish({log::field("outputs", output->size())});
  stage.cancel();
  if (!output) {
    print_compile_error(err, output.error());
    return false;
  }
  // A plain left-to-right float sum, so the printed checksum depends on the order of the outputs
  // as well as their values.
  float checksum = 0.0F;
  for (float value : *output) checksum = checksum + value;
  fmt::print(out, "\nhost reference: {} outputs, checksum {}\n", output->size(), checksum);
  return true;
}

// A compiled graph schedule places each tensor by a per-tensor rule; its kernels' operands are
// not all delivered to the tiles that read them, so the simulator refuses to run it and names
// the first operand a tile lacks.
int run_on_card(const Schedule& schedule, const std::vector<LoweredTileProgram>& programs, std::ostream& out,
                std::ostream& err) {
  // The simulated card gets exactly as many tiles as the schedule was compiled for.
  auto card = sim::Card::create(schedule.tile_count);
  if (!card) {
    fmt::print(err, "error: {}\n", sim::to_string(card.error()));
    return EXIT_FAILED;
  }
  Stage stage("simulating the card", "simulated");
  const auto report = sim::run(*card, schedule, programs, exchange::Topology::k770());
  if (report) stage.finish({log::field("cycles", report->total_cycles)});
  stage.cancel();
  if (report) {
    fmt::print(out, "\nrun: the compiled schedule ran on the simulated card: {} modeled cycles\n",
               report->total_cycles);
    return EXIT_OK;
  }
  fmt::print(err, "error: the compiled schedule cannot run on the simulated card: {}\n", sim::to_string(report.error()));
  // Only an Incomplete error gets the extra explanation; other simulator errors print just their
  // own text.
  if (report.error().kind == sim::SimErrorKind::Incomplete) {
    fmt::print(err,
               "a compiled graph schedule lays out each tensor on its own and moves shares only to output tiles; it "
               "does not deliver every operand a kernel reads. Plan operators with the planners (ovu gemm, ovu mlp "
               "--run) to run them.\n");
  }
  return EXIT_FAILED;
}

}  // namespace

int run_encoder(const EncoderCommand& command, std::ostream& out, std::ostream& err) {
  const auto graph = encoder_graph(command.config);
  if (!graph) {
    print_compile_error(err, graph.error());
    return EXIT_USAGE;
  }
  // Compile before evaluating on the host: a layer too large for tile SRAM is refused here,
  // before the reference would try to hold it in host memory.
  const auto schedule = run_plan_stage([&] { return compile(*graph, command.options); });
  if (!schedule) {
    print_compile_error(err, schedule.error());
    // The window hint is printed only for this exact error text, which compile gives for exchange
    // options outside the allowed window.
    if (schedule.error().kind() == CompileErrorKind::Graph && schedule.error().text() == "invalid compiler options") {
      fmt::print(err, "the exchange window must satisfy 0x{:x} <= --exchange-base < --exchange-limit <= 0x{:x}\n",
                 EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT);
    }
    // Graph errors count as bad input (exit 2); any other compile error is a failure (exit 1).
    return schedule.error().kind() == CompileErrorKind::Graph ? EXIT_USAGE : EXIT_FAILED;
  }
  fmt::print(out, "encoder: sequence {}, hidden {}, heads {}, feed_forward {}\n\n", command.config.sequence,
             command.config.hidden, command.config.heads, command.config.feed_forward);
  print_graph(out, *graph);
  // The reference runs after the graph is printed but before the schedule, and if it fails nothing
  // more is printed or written.
  if (command.run_reference && !print_reference(command.config, out, err)) return EXIT_FAILED;
  out << '\n';
  print_schedule(out, *graph, *schedule);

  auto lowered = lower_on_card(*schedule);
  if (!lowered) {
    print_compile_error(err, lowered.error());
    return EXIT_FAILED;
  }
  print_lowered_exchanges(out, lowered->exchange_phases);
  print_tile_programs(out, lowered->tile_programs);
  const inspect::PlanNames names = inspect::PlanNames::from_graph(*graph);
  std::optional<VerifyCounts> counts;
  // counts exists only with --verify, so `&*counts` on the next line is dereferenced only when it
  // holds a value, and summary_json gets an empty optional otherwise.
  if (command.verify) counts.emplace();
  const int verified = command.verify ? print_verification(*schedule, &*lowered, out, VerifyPrinting{.names = document_names(names)}, &*counts) : EXIT_OK;
  // The simulated run happens even when verification found errors, so both results are reported.
  const int ran = command.run ? run_on_card(*schedule, lowered->tile_programs, out, err) : EXIT_OK;
  if (command.show) {
    out << '\n';
    print_show(out, io::ScheduleDocument{*schedule, *lowered, document_names(names)}, command.show_filter);
  }
  if (command.summary_json_path &&
      !write_summary_json(*command.summary_json_path, summary_json(*schedule, &*lowered, counts), err)) {
    return EXIT_FAILED;
  }
  if (command.trace_path && !write_trace(*command.trace_path, *schedule, lowered->exchange_phases,
                                         lowered->tile_programs, names, command.trace_settings, out, err)) {
    return EXIT_FAILED;
  }
  if (command.map_path) {
    inspect::MapOptions map;
    map.title = fmt::format("ovu SRAM map: encoder layer, sequence {}, hidden {}, heads {}, feed-forward {}, {} tiles",
                            command.config.sequence, command.config.hidden, command.config.heads,
                            command.config.feed_forward, command.options.tile_count);
    map.bands = inspect::ovu21_sram_bands(command.options.exchange_base, command.options.exchange_limit);
    map.names = names;
    if (!write_map(*command.map_path, *schedule, map, out, err)) return EXIT_FAILED;
  }
  // The JSON is written even for a plan with findings: it is what one inspects them in.
  if (command.json_path) {
    const io::DocumentNames document = document_names(names);
    if (!write_schedule_file(*command.json_path, io::DocumentView(*schedule, &*lowered, &document), out, err)) {
      return EXIT_FAILED;
    }
  }
  // Example: verification returns EXIT_FAILED and the run EXIT_OK, giving EXIT_FAILED; if
  // verification passes and the run fails, the run's code is returned.
  return verified != EXIT_OK ? verified : ran;
}

}  // namespace ovu::tool
