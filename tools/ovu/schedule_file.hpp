#pragma once
// Schedule JSON files for the commands (format: docs/schedule-json.md).
#include <optional>
#include <ostream>
#include <string>

#include "ovu/error.hpp"
#include "ovu/io/schedule_json.hpp"

namespace ovu::tool {

// Reads and imports a schedule JSON file. When the file cannot be read or is not a schedule
// document, prints "error: FILE: why" to `err` and returns nullopt (commands then exit with
// EXIT_USAGE: the input is unreadable).
std::optional<io::ScheduleDocument> read_schedule_file(const std::string& path, std::ostream& err);

// Writes `document` to `path` and says so on `out`; prints the error to `err` and returns false
// when the file cannot be written.
bool write_schedule_file(const std::string& path, const io::ScheduleDocument& document, std::ostream& out,
                         std::ostream& err);

// Lowers `schedule` on the 1472-tile card, the topology every document's lowered programs are for.
Result<io::LoweredPrograms> lower_on_card(const Schedule& schedule);

}  // namespace ovu::tool
