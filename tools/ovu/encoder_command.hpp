#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "ovu/encoder/encoder.hpp"
#include "command.hpp"
#include "ovu/options.hpp"
#include "show.hpp"
#include "views.hpp"

namespace ovu::tool {

struct EncoderCommand {
  EncoderConfig config;
  CompilerOptions options;
  std::optional<std::string> json_path;  // where to write the schedule as JSON
  bool verify = false;                   // check the plan and its lowered programs with the verifier
  bool run_reference = true;             // evaluate the layer on the host and print its checksum
  bool run = false;                      // run the compiled schedule on the simulated card
  std::optional<std::string> trace_path;  // where to write the timeline trace
  std::optional<std::string> map_path;    // where to write the SRAM map page
  TraceSettings trace_settings;
  std::optional<std::string> summary_json_path;  // where to write the printed figures as JSON
  bool show = false;                             // print the schedule and its programs as text
  ShowFilter show_filter;
};

// Builds, evaluates, compiles and lowers the encoder, printing each step to `out`.
// Returns EXIT_USAGE for an invalid configuration, EXIT_FAILED when a step fails or, with
// `verify`, when the verifier finds an error.
int run_encoder(const EncoderCommand& command, std::ostream& out, std::ostream& err);

}  // namespace ovu::tool
