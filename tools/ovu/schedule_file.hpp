#pragma once
// Schedule JSON files for the commands (format: docs/schedule-json.md).
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ovu/error.hpp"
#include "ovu/io/schedule_json.hpp"
#include "ovu/lowering/allocation_index.hpp"

namespace ovu::tool {

// Reads and imports a schedule JSON file. When the file cannot be read or is not a schedule
// document, prints "error: FILE: why" to `err` and returns nullopt (commands then exit with
// EXIT_USAGE: the input is unreadable).
std::optional<io::ScheduleDocument> read_schedule_file(const std::string& path, std::ostream& err);

// The path that stands for standard output (`--json -`).
inline constexpr std::string_view STANDARD_OUTPUT = "-";

// Writes `document` to `path` and says so on `out`, or to standard output alone when `path` is
// STANDARD_OUTPUT; prints the error to `err` and returns false when the file cannot be written.
bool write_schedule_file(const std::string& path, const io::DocumentView& document, std::ostream& out,
                         std::ostream& err);

// Streams a JSON document to `path` (or standard output, as above) through `write`, which writes
// one value, and prints "wrote WHAT to PATH" on `out`; the document is never held whole.
bool write_json_document(const std::string& path, std::string_view what, std::ostream& out, std::ostream& err,
                         const std::function<void(io::JsonWriter&)>& write);

// Writes `text` to `path` (or standard output, as above) and prints "wrote WHAT to PATH" on `out`.
bool write_document_text(const std::string& path, const std::string& text, std::string_view what, std::ostream& out,
                         std::ostream& err);

// Lowers `schedule` on the 1472-tile card, the topology every document's lowered programs are for,
// building the tile programs on the threads `set_lowering_threads` chose (one by default).
Result<io::LoweredPrograms> lower_on_card(const Schedule& schedule);
// The same with the schedule's allocation index built by the caller, who may keep it for verifying.
Result<io::LoweredPrograms> lower_on_card(const Schedule& schedule, const AllocationIndex& index);
// Threads for the tile-program lowering (0: one per hardware thread); the programs do not depend on it.
void set_lowering_threads(unsigned threads);

}  // namespace ovu::tool
