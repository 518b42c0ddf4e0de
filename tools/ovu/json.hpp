#pragma once
// JSON form of a schedule, for diffing plans and feeding other tools (schema: docs/schedule-json.md).
#include <nlohmann/json.hpp>

#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/schedule.hpp"

namespace ovu::tool {

[[nodiscard]] nlohmann::ordered_json schedule_json(const Schedule& schedule);
[[nodiscard]] nlohmann::ordered_json lowered_exchanges_json(const std::vector<LoweredExchangePhase>& phases);
[[nodiscard]] nlohmann::ordered_json tile_programs_json(const std::vector<LoweredTileProgram>& programs);

}  // namespace ovu::tool
