#pragma once
// Editing a schedule the way every planner does: walks over the tensors it names, fresh tensor
// numbers, renumbering a plan's tensors, shifting a plan's phases behind another schedule's, and
// the allocation records planners add.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ovu/checked.hpp"
#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu::planning {

// Calls `visit(tensor)` for every tensor the schedule names, in schedule order: each allocation's
// tensor and the tensor it aliases, then phase by phase each transfer's tensor and each command's
// output and inputs. `S` is `Schedule` (the tensors may be changed) or `const Schedule`.
template <class S, class Visit>
void for_each_tensor(S& schedule, Visit&& visit) {
  for (auto& allocation : schedule.allocations) {
    visit(allocation.tensor);
    if (allocation.alias_of) visit(*allocation.alias_of);
  }
  for (auto& phase : schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (auto& transfer : exchange->transfers) visit(transfer.tensor);
    } else if (auto* compute = phase.compute()) {
      for (auto& command : compute->commands) {
        visit(command.output);
        for (auto& input : command.inputs) visit(input);
      }
    }
  }
}

// Calls `visit(tile)` for every tile the schedule's records name: allocations, then phase by phase
// each transfer's source and destination and each command's tile. Peak SRAM, a map keyed by tile,
// is left to the caller.
template <class S, class Visit>
void for_each_tile(S& schedule, Visit&& visit) {
  for (auto& allocation : schedule.allocations) visit(allocation.tile);
  for (auto& phase : schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (auto& transfer : exchange->transfers) {
        visit(transfer.source_tile);
        visit(transfer.destination_tile);
      }
    } else if (auto* compute = phase.compute()) {
      for (auto& command : compute->commands) visit(command.tile);
    }
  }
}

// The first tensor number above every tensor the allocations name and every tensor in `used` (1
// when there are none), from which `needed` more numbers exist; Graph `overflow_message` otherwise.
[[nodiscard]] Result<std::uint64_t> next_tensor_number(std::span<const Allocation> allocations,
                                                       std::span<const TensorId> used, std::uint64_t needed,
                                                       std::string_view overflow_message);

// Adds `base` to every tensor `each` visits (`each(visit)` calls `visit(TensorId&)` for each of
// them), or returns Graph `overflow_message` and changes nothing when one would pass 64 bits.
template <class Each>
[[nodiscard]] Status renumber_tensors(std::uint64_t base, std::string_view overflow_message, Each&& each) {
  std::uint64_t largest = 0;
  bool any = false;
  each([&](TensorId& tensor) {
    largest = std::max(largest, tensor.value);
    any = true;
  });
  if (any && !checked_add(largest, base)) return graph_error(std::string(overflow_message));
  each([&](TensorId& tensor) { tensor.value += base; });
  return {};
}

// The messages of a phase shift that would pass 64 bits, by what overflowed.
struct PhaseShiftMessages {
  std::string_view allocation = "allocation phase overflow";
  std::string_view staging = "staging phase overflow";
  std::string_view operation = "operation ID overflow";
};

// Moves a plan whose phases are numbered from 0 behind `base` phases: lifetimes (a live_from of 0
// and a resident end stay), staging phases and compute operation identifiers grow by `base`. The
// first overflow, in allocation then phase order, is returned as a Graph error before anything
// changes.
[[nodiscard]] Status shift_phases(std::span<Allocation> allocations, std::span<Phase> phases, std::uint64_t base,
                                  const PhaseShiftMessages& messages = {});

// Shifts `child`'s phases behind `phases` (as `shift_phases` with the phase count as base) and
// moves its allocations and phases to the ends of the two lists, leaving `child`'s lists empty.
[[nodiscard]] Status append_phases(std::vector<Phase>& phases, std::vector<Allocation>& allocations, Schedule& child,
                                   const PhaseShiftMessages& messages = {});

// A Home allocation live during [live_from, live_until).
[[nodiscard]] Allocation home_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                                         std::uint64_t live_from, std::uint64_t live_until);

// The receive buffer of exchange phase `exchange_phase`: live during [exchange_phase, live_until),
// by default [exchange_phase, exchange_phase + 1), and read by the compute phase after it.
[[nodiscard]] Allocation staging_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                                            std::uint32_t size, std::uint64_t exchange_phase);
[[nodiscard]] Allocation staging_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                                            std::uint32_t size, std::uint64_t exchange_phase, std::uint64_t live_until);

}  // namespace ovu::planning
