#pragma once
// Editing the lifetimes of tensors already in a schedule, so that operators appended next may
// reuse their storage (`end_tensor_lifetimes`) or must keep clear of it (`make_tensors_resident`).
#include <concepts>
#include <initializer_list>
#include <ranges>
#include <span>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// Ends, at the current end of the schedule (its phase count), every resident Home allocation that
// lies inside the Home bytes of a requested tensor on its tile: the tensor's own storage and any
// alias written in place into it. Allocations that are not resident keep their lifetimes.
// Errors (the schedule is left unchanged):
//   Graph "cannot end unknown tensor {t}" when a requested tensor has no allocation at all;
//   Graph "tensor cannot end before an alias becomes live" when an allocation to be ended only
//   becomes live at or after the current end.
[[nodiscard]] Status end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);

// Widens every Home allocation of the requested tensors to the whole program [0, RESIDENT).
// Errors (the schedule is left unchanged):
//   Graph "cannot retain unknown tensor {t}" when a requested tensor has no Home allocation;
//   Memory "tensor {t} cannot stay resident on tile {n}: its bytes are reused by tensor {u}" when
//   another live allocation on that tile shares bytes with it without one being an alias of the other.
[[nodiscard]] Status make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors);

// The same operations over any other sequence of tensors.
template <std::ranges::input_range Tensors>
  requires std::convertible_to<std::ranges::range_reference_t<Tensors>, TensorId> &&
           (!std::convertible_to<Tensors, std::span<const TensorId>>)
[[nodiscard]] Status end_tensor_lifetimes(Schedule& schedule, Tensors&& tensors) {
  const std::vector<TensorId> list(std::ranges::begin(tensors), std::ranges::end(tensors));
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(list));
}
[[nodiscard]] inline Status end_tensor_lifetimes(Schedule& schedule, std::initializer_list<TensorId> tensors) {
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(tensors.begin(), tensors.size()));
}

template <std::ranges::input_range Tensors>
  requires std::convertible_to<std::ranges::range_reference_t<Tensors>, TensorId> &&
           (!std::convertible_to<Tensors, std::span<const TensorId>>)
[[nodiscard]] Status make_tensors_resident(Schedule& schedule, Tensors&& tensors) {
  const std::vector<TensorId> list(std::ranges::begin(tensors), std::ranges::end(tensors));
  return make_tensors_resident(schedule, std::span<const TensorId>(list));
}
[[nodiscard]] inline Status make_tensors_resident(Schedule& schedule, std::initializer_list<TensorId> tensors) {
  return make_tensors_resident(schedule, std::span<const TensorId>(tensors.begin(), tensors.size()));
}

}  // namespace ovu
