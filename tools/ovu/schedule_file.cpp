#include "schedule_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "ovu/exchange/topology.hpp"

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

bool write_schedule_file(const std::string& path, const io::ScheduleDocument& document, std::ostream& out,
                         std::ostream& err) {
  std::ofstream file(path);
  if (!file) {
    fmt::print(err, "error: cannot open {} for writing\n", path);
    return false;
  }
  file << io::export_schedule_json(document);
  file.close();
  if (!file) {
    fmt::print(err, "error: failed writing {}\n", path);
    return false;
  }
  fmt::print(out, "\nwrote schedule JSON to {}\n", path);
  return true;
}

Result<io::LoweredPrograms> lower_on_card(const Schedule& schedule) {
  const exchange::Topology card = exchange::Topology::k770();
  OVU_ASSIGN_OR_RETURN(std::vector<LoweredExchangePhase> exchanges, schedule.lower_exchanges(card));
  OVU_ASSIGN_OR_RETURN(std::vector<LoweredTileProgram> programs, schedule.lower_tile_programs(exchanges));
  return io::LoweredPrograms{std::move(exchanges), std::move(programs)};
}

}  // namespace ovu::tool
