// Options of `ovu encoder`.
#include <memory>

#include "command.hpp"
#include "encoder_command.hpp"
#include "planned_output.hpp"
#include "verify_option.hpp"

namespace ovu::tool {

namespace {

CommandRunner define_encoder_command(CLI::App& encoder) {
  // The state lives in a shared_ptr held by the returned runner and the --no-reference callback,
  // so the option bindings to its fields stay valid after this function returns and while the
  // parser fills them.
  auto command = std::make_shared<EncoderCommand>();
  encoder.footer(
      "\nOutput: the graph's tensors and operations, a host reference checksum (unless --no-reference),\n"
      "the schedule (phases, allocations, peak SRAM per tile), the lowered exchange phases and the\n"
      "tile programs.\n"
      "Sizes are counts of elements; addresses may be given in decimal or as 0x-prefixed hexadecimal.\n"
      "\n"
      "Exit status: 0 done; 1 the layer does not compile or lower (for example it does not fit tile\n"
      "SRAM), --verify finds an error, --run cannot run the schedule, the host reference would need more than its limits (4 GiB,\n"
      "2^42 multiply-adds), or an output file cannot be written; 2 invalid options or encoder\n"
      "dimensions.\n"
      "\n"
      "Example: ovu encoder --sequence 64 --hidden 128 --heads 8 --json schedule.json\n"
      "         ovu encoder --trace encoder.trace.json --map encoder-sram.html");
  auto& config = command->config;
  auto& options = command->options;
  // One validator for all four dimension options: a decimal or 0x-hexadecimal value from 1 to the
  // largest 64-bit value, so zero and values that would wrap are refused.
  const auto count = whole_number_u64(1, "a whole number from 1 to 18446744073709551615");
  encoder.add_option("--sequence", config.sequence, "tokens: rows of the activations")
      ->capture_default_str()
      ->check(count);
  encoder.add_option("--hidden", config.hidden, "model width: columns of the activations; a multiple of --heads")
      ->capture_default_str()
      ->check(count);
  encoder.add_option("--heads", config.heads, "attention heads")->capture_default_str()->check(count);
  encoder.add_option("--feed-forward", config.feed_forward, "width of the feed-forward layer")
      ->capture_default_str()
      ->check(count);
  // The tile count is bounded here by its range alone, unlike the other numbers, which go through
  // the whole-number validators.
  encoder.add_option("--tiles", options.tile_count, "tiles the schedule may use, 1 to 1472 (the whole card)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1472));
  // Any 32-bit address is accepted here. Whether the window lies within EXCHANGE_WINDOW_BASE and
  // EXCHANGE_WINDOW_LIMIT is decided by compile, and run_encoder then prints the required
  // relation.
  const auto address = whole_number_u32(0, "a byte address from 0x0 to 0xffffffff");
  encoder
      .add_option("--exchange-base", options.exchange_base,
                  "start of the exchange window, where tiles stage received data; at least " +
                      hex(ovu::EXCHANGE_WINDOW_BASE))
      ->default_str(hex(options.exchange_base))
      ->check(address);
  encoder
      .add_option("--exchange-limit", options.exchange_limit,
                  "end (exclusive) of the exchange window; at most " + hex(ovu::EXCHANGE_WINDOW_LIMIT))
      ->default_str(hex(options.exchange_limit))
      ->check(address);
  encoder
      .add_option("--json", command->json_path,
                  "also write the schedule, lowered exchanges and tile programs as JSON to FILE\n"
                  "(format described in docs/schedule-json.md)")
      ->type_name("FILE");
  add_verify_flag(encoder, command->verify);
  encoder.add_flag("--run", command->run,
                   "try to run the compiled schedule on the simulated card (a compiled graph schedule does not\n"
                   "deliver every operand its kernels read: the run says which one is missing)");
  // A callback rather than a bound flag, because the field defaults to true and the option only
  // turns it off.
  encoder.add_flag_callback(
      "--no-reference", [command] { command->run_reference = false; },
      "skip the host reference evaluation (only the plan is wanted)");
  encoder
      .add_option("--trace", command->trace_path,
                  "also write the timeline of the lowered programs as trace-event JSON to FILE\n"
                  "(opens in trace viewers; one track per tile, grouped by card row)")
      ->type_name("FILE");
  encoder
      .add_option("--map", command->map_path,
                  "also write the SRAM map of every tile as one self-contained HTML page to FILE")
      ->type_name("FILE");
  add_trace_settings(encoder, command->trace_settings);
  add_summary_json_option(encoder, command->summary_json_path);
  encoder.add_flag("--show", command->show,
                   "also print the schedule as text: phases, allocations per tile and every tile's program with\n"
                   "each exchange word decoded (as ovu show does)");
  add_show_filter_options(encoder, command->show_filter, "--show-tile", "--show-phase");
  // The runner reads the shared command only when it runs, after parsing has filled every field.
  return [command](std::ostream& out, std::ostream& err) { return run_encoder(*command, out, err); };
}

// Registration wraps define_encoder_command so that, once it has declared its options, every INT
// or UINT option also refuses decimal numbers with a leading zero.
const CommandRegistration encoder_registration{
    "encoder",
    "Build one transformer encoder layer, evaluate it on the host, compile it into a schedule for\n"
    "the tiles, lower the schedule to per-tile programs and print a summary of every step.",
    define_encoder_command};

}  // namespace

}  // namespace ovu::tool
