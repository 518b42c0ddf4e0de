/*
 * Reserves fresh tensor numbers for row-wise operators through planning::next_tensor_number over
 * the schedule's allocations, with an out-of-numbers message that names the operation.
 */
#include "rowwise/appending.hpp"

#include <fmt/format.h>

#include "common/schedule_editing.hpp"

namespace ovu::rowwise {

Result<std::uint64_t> next_tensor_number(const Schedule& schedule, std::span<const TensorId> used,
                                         std::uint64_t needed, std::string_view operation) {
  return planning::next_tensor_number(schedule.allocations, used, needed,
                                      fmt::format("{} has no tensor numbers left", operation));
}

}  // namespace ovu::rowwise
