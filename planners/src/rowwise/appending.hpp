#pragma once
// The fresh tensor numbers of the row-wise operators that append to a schedule.
#include <cstdint>
#include <span>
#include <string_view>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu::rowwise {

// The first tensor number above every tensor the schedule allocates and every tensor in `used`
// (1 when there are none), so that new tensors never collide with one the caller already names;
// Graph "{operation} has no tensor numbers left" unless `needed` numbers from there on exist.
[[nodiscard]] Result<std::uint64_t> next_tensor_number(const Schedule& schedule, std::span<const TensorId> used,
                                                       std::uint64_t needed, std::string_view operation);

}  // namespace ovu::rowwise
