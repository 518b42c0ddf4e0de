#pragma once
// JSON form of a schedule, for diffing plans and feeding other tools (schema: docs/schedule-json.md).
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/schedule.hpp"

namespace ovu::tool {

[[nodiscard]] nlohmann::ordered_json schedule_json(const Schedule& schedule);
[[nodiscard]] nlohmann::ordered_json lowered_exchanges_json(const std::vector<LoweredExchangePhase>& phases);
[[nodiscard]] nlohmann::ordered_json tile_programs_json(const std::vector<LoweredTileProgram>& programs);

// Writes `document` to `path` and reports "wrote schedule JSON to PATH" on `out`; on failure prints
// the error to `err` and returns false.
[[nodiscard]] bool write_json_file(const std::string& path, const nlohmann::ordered_json& document, std::ostream& out,
                                   std::ostream& err);

}  // namespace ovu::tool
