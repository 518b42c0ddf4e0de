// The operands of a schedule resolved once by the lowering's address rules, for both verifiers.
#include "verify_internal.hpp"

namespace ovu::verify_detail {

namespace {

// Where compute phase `phase` reads an operand, from the pair's allocations in one pass: the first
// staged copy received for it (staging with live_from < phase <= live_until) and the first Home
// allocation; the staged copy wins when there is one.
struct InputRegions {
  const Allocation* staged = nullptr;
  const Allocation* home = nullptr;
};

InputRegions input_regions(AllocationRun run, std::uint64_t phase) {
  InputRegions found;
  for (const Allocation* a : run) {
    if (a->kind.is_staging()) {
      if (found.staged == nullptr && a->live_from < phase && phase <= a->live_until) found.staged = a;
    } else if (found.home == nullptr) {
      found.home = a;
    }
  }
  return found;
}

std::uint32_t entry_of(const Schedule& schedule, const Allocation* region, bool staged = false) {
  if (region == nullptr) return ResolvedOperands::NONE;
  const auto position = static_cast<std::uint32_t>(region - schedule.allocations.data());
  return staged ? position | ResolvedOperands::STAGED : position;
}

}  // namespace

ResolvedOperands resolve_operands(const Schedule& schedule, const AllocationIndex& index) {
  ResolvedOperands resolved;
  // Sized from the list lengths alone: the planners' commands have two inputs each, and counting
  // every command's inputs would read all of them once more just for this.
  std::size_t transfer_entries = 0;
  std::size_t operand_entries = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) transfer_entries += 2 * exchange->transfers.size();
    if (const auto* compute = phase.compute()) operand_entries += 3 * compute->commands.size();
  }
  resolved.transfers.reserve(transfer_entries);
  resolved.operands.reserve(operand_entries);
  resolved.phase_start.reserve(schedule.phases.size());
  resolved.phase_end.reserve(schedule.phases.size());
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase& phase = schedule.phases[p];
    if (const auto* exchange = phase.exchange()) {
      resolved.phase_start.push_back(resolved.transfers.size());
      const std::vector<Transfer>& transfers = exchange->transfers;
      for (std::size_t i = 0; i < transfers.size(); ++i) {
        index.prefetch_ahead(transfers, i);
        const Transfer& t = transfers[i];
        resolved.transfers.push_back(entry_of(schedule, index.same_phase_staging(t.tensor, t.destination_tile, p)));
        resolved.transfers.push_back(entry_of(schedule, index.sending_source(t.tensor, t.source_tile, p)));
      }
      resolved.phase_end.push_back(resolved.transfers.size());
    } else {
      resolved.phase_start.push_back(resolved.operands.size());
      const std::vector<KernelCommand>& commands = phase.compute()->commands;
      for (std::size_t i = 0; i < commands.size(); ++i) {
        index.prefetch_ahead(commands, i);
        const KernelCommand& c = commands[i];
        for (const TensorId input : c.inputs) {
          const auto [staged, home] = input_regions(index.at(input, c.tile), p);
          resolved.operands.push_back(staged != nullptr ? entry_of(schedule, staged, true) : entry_of(schedule, home));
        }
        resolved.operands.push_back(entry_of(schedule, index.home(c.output, c.tile)));
      }
      resolved.phase_end.push_back(resolved.operands.size());
    }
  }
  return resolved;
}

}  // namespace ovu::verify_detail
