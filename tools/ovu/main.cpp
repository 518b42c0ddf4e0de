// ovu: command-line front end of the compiler library.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "encoder_command.hpp"
#include "ovu/log.hpp"

namespace {

using ovu::tool::EncoderCommand;

// Whole numbers only, rejected (exit 2) when they do not fit the field instead of wrapping.
template <std::unsigned_integral T>
CLI::Validator whole_number(T minimum, std::string_view what) {
  return CLI::Validator(
      [minimum, what = std::string(what)](std::string& text) -> std::string {
        const bool hex = text.starts_with("0x") || text.starts_with("0X");
        const char* first = text.data() + (hex ? 2 : 0);
        const char* last = text.data() + text.size();
        T value{};
        const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
        if (first == last || error != std::errc{} || end != last || value < minimum) {
          return fmt::format("must be {}, got {}", what, text);
        }
        return {};
      },
      "", "whole number");
}

std::string hex(std::uint32_t value) { return fmt::format("0x{:x}", value); }

void add_encoder_command(CLI::App& app, EncoderCommand& command) {
  CLI::App* encoder = app.add_subcommand(
      "encoder",
      "Build one transformer encoder layer, evaluate it on the host, compile it into a schedule for\n"
      "the tiles, lower the schedule to per-tile programs and print a summary of every step.");
  encoder->footer(
      "\nOutput: the graph's tensors and operations, a host reference checksum, the schedule (phases,\n"
      "allocations, peak SRAM per tile), the lowered exchange phases and the tile programs.\n"
      "Sizes are counts of elements; addresses may be given in decimal or as 0x-prefixed hexadecimal.\n"
      "\n"
      "Exit status: 0 done; 1 the layer does not compile or lower (for example it does not fit tile\n"
      "SRAM) or the JSON file cannot be written; 2 invalid options or encoder dimensions.\n"
      "\n"
      "Example: ovu encoder --sequence 64 --hidden 128 --heads 8 --json schedule.json");
  auto& config = command.config;
  auto& options = command.options;
  const auto count = whole_number<std::uint64_t>(1, "a whole number from 1 to 18446744073709551615");
  encoder->add_option("--sequence", config.sequence, "tokens: rows of the activations")
      ->capture_default_str()
      ->check(count);
  encoder->add_option("--hidden", config.hidden, "model width: columns of the activations; a multiple of --heads")
      ->capture_default_str()
      ->check(count);
  encoder->add_option("--heads", config.heads, "attention heads")->capture_default_str()->check(count);
  encoder->add_option("--feed-forward", config.feed_forward, "width of the feed-forward layer")
      ->capture_default_str()
      ->check(count);
  encoder->add_option("--tiles", options.tile_count, "tiles the schedule may use, 1 to 1472 (the whole card)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1472));
  const auto address = whole_number<std::uint32_t>(0, "a byte address from 0x0 to 0xffffffff");
  encoder
      ->add_option("--exchange-base", options.exchange_base,
                   "start of the exchange window, where tiles stage received data; at least " +
                       hex(ovu::EXCHANGE_WINDOW_BASE))
      ->default_str(hex(options.exchange_base))
      ->check(address);
  encoder
      ->add_option("--exchange-limit", options.exchange_limit,
                   "end (exclusive) of the exchange window; at most " + hex(ovu::EXCHANGE_WINDOW_LIMIT))
      ->default_str(hex(options.exchange_limit))
      ->check(address);
  encoder
      ->add_option("--json", command.json_path,
                   "also write the schedule, lowered exchanges and tile programs as JSON to FILE\n"
                   "(format described in docs/schedule-json.md)")
      ->type_name("FILE");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "ovu: ahead-of-time compiler back end for a many-tile accelerator.\n"
      "Compiles tensor graphs into static schedules and lowers them to per-tile programs."};
  app.footer("\nRun 'ovu encoder --help' for the encoder's options. Log events go to standard error,\n"
             "for example: ovu --log debug encoder");
  app.require_subcommand(1);
  std::string log_level = "off";
  app.add_option("--log", log_level, "print log events at this level and above")
      ->check(CLI::IsMember({"off", "trace", "debug", "info", "warn", "error"}))
      ->capture_default_str();

  EncoderCommand encoder;
  add_encoder_command(app, encoder);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return ovu::tool::EXIT_USAGE;
  }

  static const std::map<std::string, ovu::log::Level> LEVELS = {
      {"trace", ovu::log::Level::Trace}, {"debug", ovu::log::Level::Debug}, {"info", ovu::log::Level::Info},
      {"warn", ovu::log::Level::Warn},   {"error", ovu::log::Level::Error}};
  std::unique_ptr<ovu::log::PrintingSubscriber> printer;
  std::unique_ptr<ovu::log::ScopedSubscriber> scope;
  if (auto level = LEVELS.find(log_level); level != LEVELS.end()) {
    printer = std::make_unique<ovu::log::PrintingSubscriber>(std::cerr, level->second);
    scope = std::make_unique<ovu::log::ScopedSubscriber>(*printer);
  }

  if (app.got_subcommand("encoder")) return ovu::tool::run_encoder(encoder, std::cout, std::cerr);
  return ovu::tool::EXIT_USAGE;
}
