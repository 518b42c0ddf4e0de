#pragma once
// JSON form of a schedule, for diffing plans and feeding other tools (schema: docs/schedule-json.md).
#include <nlohmann/json.hpp>

#include "ovu/schedule.hpp"

namespace ovu::tool {

[[nodiscard]] nlohmann::ordered_json schedule_json(const Schedule& schedule);

}  // namespace ovu::tool
