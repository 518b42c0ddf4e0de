#pragma once
// The debug event every planner stage emits, as the compiler and the lowering do for theirs.
#include <cstdint>
#include <string_view>

#include "ovu/log.hpp"
#include "ovu/schedule.hpp"

namespace ovu::planning {

inline constexpr std::string_view PLANNER_LOG_TARGET = "ovu_compiler";

// One Debug event "planner stage" naming the planner and the stage, with the phases and
// allocations the stage added to `schedule` since it held `first_phase` phases and
// `first_allocation` allocations, and the schedule's totals after it.
inline void stage_event(std::string_view planner, std::string_view stage, const Schedule& schedule,
                        std::uint64_t first_phase, std::uint64_t first_allocation) {
  OVU_EVENT(log::Level::Debug, PLANNER_LOG_TARGET, "planner stage", log::field("planner", planner),
            log::field("stage", stage), log::field("phases_added", schedule.phases.size() - first_phase),
            log::field("allocations_added", schedule.allocations.size() - first_allocation),
            log::field("phases", schedule.phases.size()), log::field("allocations", schedule.allocations.size()));
}

}  // namespace ovu::planning
