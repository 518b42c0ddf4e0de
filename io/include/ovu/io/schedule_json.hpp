#pragma once
// The JSON form of a schedule and, optionally, its lowered programs (docs/schedule-json.md):
// export for diffing plans and feeding other tools, import as its exact inverse.
#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovu/error.hpp"
#include "ovu/io/json_writer.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/schedule.hpp"

namespace ovu::io {

// A schedule lowered on the 1472-tile card: its exchange phases and one program per tile.
struct LoweredPrograms {
  std::vector<LoweredExchangePhase> exchange_phases;
  std::vector<LoweredTileProgram> tile_programs;
  bool operator==(const LoweredPrograms&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredPrograms& value);

// What the numbers of a schedule stand for: tensor names (a graph's tensors, a planner's blocks)
// and operation labels (the operation a compute phase runs). A schedule carries numbers only; the
// command that built it knows the names and keeps them in the document for the tools that read it.
struct DocumentNames {
  std::map<TensorId, std::string> tensors;
  std::map<OpId, std::string> operations;
  [[nodiscard]] bool empty() const { return tensors.empty() && operations.empty(); }
  bool operator==(const DocumentNames&) const = default;
};
std::ostream& operator<<(std::ostream& os, const DocumentNames& value);

// What one schedule JSON document holds.
struct ScheduleDocument {
  Schedule schedule;
  std::optional<LoweredPrograms> lowered;  // absent when the document carries no lowered programs
  DocumentNames names{};                   // empty when the document names nothing ("names" absent)
  bool operator==(const ScheduleDocument&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ScheduleDocument& value);

// What a document is written from, without copying any of it: the schedule, its lowered programs
// (none when null) and the names (none when null or empty).
struct DocumentView {
  const Schedule& schedule;
  const LoweredPrograms* lowered = nullptr;
  const DocumentNames* names = nullptr;
  DocumentView(const Schedule& schedule, const LoweredPrograms* lowered = nullptr,  // NOLINT(google-explicit-constructor)
               const DocumentNames* names = nullptr)
      : schedule(schedule), lowered(lowered), names(names) {}
  DocumentView(const ScheduleDocument& document)  // NOLINT(google-explicit-constructor): a document views itself
      : schedule(document.schedule),
        lowered(document.lowered ? &*document.lowered : nullptr),
        names(&document.names) {}
};

// The sections of a document, streamed through `writer`; a command that writes extra top-level
// keys opens the object, writes the members and then its own keys.
void write_schedule_members(JsonWriter& writer, const Schedule& schedule);
void write_lowered_exchanges(JsonWriter& writer, const std::vector<LoweredExchangePhase>& phases);
// A compute step is written with the schedule's command it runs.
void write_tile_programs(JsonWriter& writer, const Schedule& schedule, const std::vector<LoweredTileProgram>& programs);
void write_names(JsonWriter& writer, const DocumentNames& names);
// The document's members: the schedule's keys, "names" when it names anything, then
// "lowered_exchange_phases" and "tile_programs" when the document has lowered programs.
void write_document_members(JsonWriter& writer, const DocumentView& document);
// The whole document as one object, indented by two spaces, ending in a newline.
void write_schedule_json(JsonWriter& writer, const DocumentView& document);
// The same as text.
[[nodiscard]] std::string export_schedule_json(const DocumentView& document);

// The deepest nesting of objects and lists the import reads; it refuses deeper text before
// building it. The export writes at most 9 levels.
inline constexpr std::size_t MAX_DOCUMENT_NESTING = 64;

// Reads a document written by `export_schedule_json` (or by hand in the same form). Every key of
// a record must be present and known and every number must fit its field; unknown top-level
// keys are ignored, so documents carrying extra sections still read. The lowered sections are
// read when both are present; one without the other is an error. On bad input the error is
// `CompileError::Graph` whose text starts with the JSON path of the first bad field, for
// example "allocations[17].live_until: expected an unsigned integer or \"resident\", got -1";
// text that is not JSON, a number out of range, a key repeated in one object and nesting past
// MAX_DOCUMENT_NESTING are reported at their path the same way. Values and keys quoted in
// messages are cut to about 40 bytes.
// "names" is optional: a document without it reads with empty names.
// The import checks form, not meaning: `verify` judges the schedule it returns.
[[nodiscard]] Result<ScheduleDocument> import_schedule_json(std::string_view text);

}  // namespace ovu::io
