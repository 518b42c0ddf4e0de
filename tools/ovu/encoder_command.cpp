#include "encoder_command.hpp"

#include <fstream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "json.hpp"
#include "ovu/compile.hpp"
#include "ovu/encoder/reference.hpp"
#include "summary.hpp"

namespace ovu::tool {

namespace {

// Deterministic activations: value i is ((i mod 32) - 9) / 16.
std::vector<float> deterministic_input(const EncoderConfig& config) {
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 32) - 9.0F) / 16.0F;
  return input;
}

bool print_reference(const EncoderConfig& config, std::ostream& out, std::ostream& err) {
  const auto output = encoder_reference(config, deterministic_input(config), EncoderWeights::deterministic(config));
  if (!output) {
    fmt::print(err, "error: {}\n", to_string(output.error()));
    return false;
  }
  float checksum = 0.0F;
  for (float value : *output) checksum = checksum + value;
  fmt::print(out, "\nhost reference: {} outputs, checksum {}\n", output->size(), checksum);
  return true;
}

bool write_json(const std::string& path, const Schedule& schedule, std::ostream& out, std::ostream& err) {
  std::ofstream file(path);
  if (!file) {
    fmt::print(err, "error: cannot open {} for writing\n", path);
    return false;
  }
  file << schedule_json(schedule).dump(2) << '\n';
  if (!file) {
    fmt::print(err, "error: failed writing {}\n", path);
    return false;
  }
  fmt::print(out, "\nwrote schedule JSON to {}\n", path);
  return true;
}

}  // namespace

int run_encoder(const EncoderCommand& command, std::ostream& out, std::ostream& err) {
  const auto graph = encoder_graph(command.config);
  if (!graph) {
    fmt::print(err, "error: {}\n", to_string(graph.error()));
    return EXIT_USAGE;
  }
  fmt::print(out, "encoder: sequence {}, hidden {}, heads {}, feed_forward {}\n\n", command.config.sequence,
             command.config.hidden, command.config.heads, command.config.feed_forward);
  print_graph(out, *graph);
  if (!print_reference(command.config, out, err)) return EXIT_FAILED;

  const auto schedule = compile(*graph, command.options);
  if (!schedule) {
    fmt::print(err, "error: {}\n", to_string(schedule.error()));
    return schedule.error().kind() == CompileErrorKind::Graph ? EXIT_USAGE : EXIT_FAILED;
  }
  out << '\n';
  print_schedule(out, *graph, *schedule);
  if (command.json_path && !write_json(*command.json_path, *schedule, out, err)) return EXIT_FAILED;
  return EXIT_OK;
}

}  // namespace ovu::tool
