#include "schedule_file.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "ovu/exchange/topology.hpp"
#include "progress.hpp"

namespace ovu::tool {

std::optional<io::ScheduleDocument> read_schedule_file(const std::string& path, std::ostream& err) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    fmt::print(err, "error: {}: is a directory, not a schedule JSON file\n", path);
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  if (!file || file.bad()) {
    fmt::print(err, "error: {}: cannot read the file\n", path);
    return std::nullopt;
  }
  auto document = io::import_schedule_json(text.view());
  if (!document) {
    fmt::print(err, "error: {}: {}\n", path, document.error().text());
    return std::nullopt;
  }
  return std::move(*document);
}

bool write_document_text(const std::string& path, const std::string& text, std::string_view what, std::ostream& out,
                         std::ostream& err) {
  if (path == STANDARD_OUTPUT) {
    // The document is the whole of standard output; the command prints its report on `out`, which
    // the program points at standard error for this case.
    std::cout << text;
    std::cout.flush();
    if (!std::cout) {
      fmt::print(err, "error: failed writing the {} to standard output\n", what);
      return false;
    }
    return true;
  }
  Stage stage("writing " + std::string(what), "wrote");
  std::ofstream file(path);
  if (!file) {
    stage.cancel();
    fmt::print(err, "error: cannot open {} for writing\n", path);
    return false;
  }
  file << text;
  file.close();
  if (!file) {
    stage.cancel();
    fmt::print(err, "error: failed writing {}\n", path);
    return false;
  }
  stage.finish({log::field("file", path), log::field("bytes", text.size())});
  fmt::print(out, "\nwrote {} to {}\n", what, path);
  return true;
}

bool write_schedule_file(const std::string& path, const io::ScheduleDocument& document, std::ostream& out,
                         std::ostream& err) {
  return write_document_text(path, io::export_schedule_json(document), "schedule JSON", out, err);
}

Result<io::LoweredPrograms> lower_on_card(const Schedule& schedule) {
  const exchange::Topology card = exchange::Topology::k770();
  Stage exchange_stage("lowering exchanges", "lowered exchanges");
  OVU_ASSIGN_OR_RETURN(std::vector<LoweredExchangePhase> exchanges, schedule.lower_exchanges(card));
  std::size_t epochs = 0;
  for (const LoweredExchangePhase& phase : exchanges) epochs += phase.epochs.size();
  exchange_stage.finish({log::field("phases", exchanges.size()), log::field("epochs", epochs)});
  Stage program_stage("lowering tile programs", "lowered tile programs");
  OVU_ASSIGN_OR_RETURN(std::vector<LoweredTileProgram> programs, schedule.lower_tile_programs(exchanges));
  std::size_t steps = 0;
  for (const LoweredTileProgram& program : programs) steps += program.steps.size();
  program_stage.finish({log::field("tiles", programs.size()), log::field("steps", steps)});
  return io::LoweredPrograms{std::move(exchanges), std::move(programs)};
}

}  // namespace ovu::tool
