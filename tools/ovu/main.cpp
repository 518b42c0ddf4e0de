// ovu: command-line front end of the compiler library.
#include <iostream>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "encoder_command.hpp"
#include "ovu/log.hpp"

namespace {

using ovu::tool::EncoderCommand;

void add_encoder_command(CLI::App& app, EncoderCommand& command) {
  CLI::App* encoder = app.add_subcommand(
      "encoder",
      "Build the reference transformer encoder layer, evaluate it on the host, compile it for the tiles and\n"
      "print a readable summary of the graph and the schedule.");
  auto& config = command.config;
  auto& options = command.options;
  encoder->add_option("--sequence", config.sequence, "tokens (rows of the activations)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  encoder->add_option("--hidden", config.hidden, "model width; a multiple of --heads")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  encoder->add_option("--heads", config.heads, "attention heads")->capture_default_str()->check(CLI::PositiveNumber);
  encoder->add_option("--feed-forward", config.feed_forward, "width of the feed-forward layer")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  encoder->add_option("--tiles", options.tile_count, "tiles the schedule may use (1-1472)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1472));
  encoder->add_option("--exchange-base", options.exchange_base, "start of the exchange window (staging buffers)")
      ->capture_default_str();
  encoder->add_option("--exchange-limit", options.exchange_limit, "end (exclusive) of the exchange window")
      ->capture_default_str();
  encoder->add_option("--json", command.json_path, "also write the schedule as JSON to this file");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "ovu: ahead-of-time compiler back end for a many-tile accelerator.\n"
      "Compiles tensor graphs into static schedules and lowers them to per-tile programs."};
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
