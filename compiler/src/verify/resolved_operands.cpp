// The operands of a schedule resolved once by the lowering's address rules, for both verifiers.
#include "verify_internal.hpp"

namespace ovu::verify_detail {

namespace {

std::uint32_t entry_of(const Schedule& schedule, const Allocation* region, bool staged = false) {
  if (region == nullptr) return ResolvedOperands::NONE;
  const auto position = static_cast<std::uint32_t>(region - schedule.allocations.data());
  return staged ? position | ResolvedOperands::STAGED : position;
}

}  // namespace

ResolvedOperands resolve_operands(const Schedule& schedule, const AllocationIndex& index) {
  ResolvedOperands resolved;
  std::size_t transfer_entries = 0;
  std::size_t operand_entries = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) transfer_entries += 2 * exchange->transfers.size();
    if (const auto* compute = phase.compute()) {
      for (const KernelCommand& c : compute->commands) operand_entries += c.inputs.size() + 1;
    }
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
