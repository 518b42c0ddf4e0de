/*
 * Implements the schedule edits that planners share: picking fresh tensor numbers above those
 * already in use, moving a plan numbered from phase 0 behind another schedule's phases, and
 * building Home and staging allocation records. `shift_phases` checks every addition through
 * `shift_overflow` before writing anything, so a failed shift leaves the plan untouched.
 * `append_phases` runs that shift with the destination's phase count and only then moves the
 * child's records across.
 */
#include "common/schedule_editing.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace ovu::planning {

Result<std::uint64_t> next_tensor_number(std::span<const Allocation> allocations, std::span<const TensorId> used,
                                         std::uint64_t needed, std::string_view overflow_message) {
  std::optional<std::uint64_t> largest;
  for (const Allocation& allocation : allocations) largest = std::max(largest.value_or(0), allocation.tensor.value);
  for (const TensorId tensor : used) largest = std::max(largest.value_or(0), tensor.value);
  // With no tensors at all, numbering starts at 1; otherwise it starts one past the largest, so a
  // largest of 7 gives 8.
  const std::optional<std::uint64_t> next = largest ? checked_add<std::uint64_t>(*largest, 1) : 1;
  // The numbers handed out run from next to next + needed - 1, so next + needed must fit in 64
  // bits; with next 8 and needed 3 the check is 11.
  if (!next || !checked_add(*next, needed)) return graph_error(std::string(overflow_message));
  return *next;
}

namespace {

// The first message a shift by `base` would fail with, or an empty view when every shift fits.
std::string_view shift_overflow(std::span<const Allocation> allocations, std::span<const Phase> phases,
                                std::uint64_t base, const PhaseShiftMessages& messages) {
  const auto fits = [base](std::uint64_t value) { return checked_add(value, base).has_value(); };
  for (const Allocation& a : allocations) {
    // A live_from of 0 and a RESIDENT end are left unshifted, so they are not checked either.
    if ((a.live_from != 0 && !fits(a.live_from)) || (a.live_until != RESIDENT && !fits(a.live_until))) {
      return messages.allocation;
    }
    if (const auto staged = a.kind.staging_phase(); staged && !fits(*staged)) return messages.staging;
  }
  for (const Phase& phase : phases) {
    if (const auto* compute = phase.compute(); compute != nullptr && !fits(compute->op.value))
      return messages.operation;
  }
  // An empty view tells `shift_phases` that every value fits.
  return {};
}

}  // namespace

Status shift_phases(std::span<Allocation> allocations, std::span<Phase> phases, std::uint64_t base,
                    const PhaseShiftMessages& messages) {
  if (const std::string_view overflow = shift_overflow(allocations, phases, base, messages); !overflow.empty()) {
    return graph_error(std::string(overflow));
  }
  for (Allocation& a : allocations) {
    // With base 5, live_from 2 becomes 7 and staging phase 2 becomes 7, while a live_from of 0
    // stays 0.
    if (a.live_from != 0) a.live_from += base;
    if (a.live_until != RESIDENT) a.live_until += base;
    // The kind is rebuilt rather than edited, because the staging phase is only read through
    // `staging_phase`.
    if (const auto staged = a.kind.staging_phase()) a.kind = AllocationKind::exchange_staging(*staged + base);
  }
  for (Phase& phase : phases) {
    if (auto* compute = phase.compute()) compute->op.value += base;
  }
  return {};
}

Status append_phases(std::vector<Phase>& phases, std::vector<Allocation>& allocations, Schedule& child,
                     const PhaseShiftMessages& messages) {
  // Shifting first means a failure moves nothing and leaves `child` intact; base phases.size()
  // puts the child's phase 0 at the first appended index.
  OVU_TRY(shift_phases(child.allocations, child.phases, phases.size(), messages));
  allocations.reserve(allocations.size() + child.allocations.size());
  std::ranges::move(child.allocations, std::back_inserter(allocations));
  phases.reserve(phases.size() + child.phases.size());
  std::ranges::move(child.phases, std::back_inserter(phases));
  // Moved-from elements remain in the lists until cleared, so this is what leaves `child` empty.
  child.allocations.clear();
  child.phases.clear();
  return {};
}

Allocation home_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                           std::uint64_t live_from, std::uint64_t live_until) {
  return {.tensor = tensor,
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = live_from,
          .live_until = live_until,
          .kind = AllocationKind::home()};
}

Allocation staging_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                              std::uint64_t exchange_phase) {
  return staging_allocation(tensor, tile, address, size, exchange_phase, exchange_phase + 1);
}

Allocation staging_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                              std::uint64_t exchange_phase, std::uint64_t live_until) {
  return {.tensor = tensor,
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = exchange_phase,
          .live_until = live_until,
          .kind = AllocationKind::exchange_staging(exchange_phase)};
}

}  // namespace ovu::planning
