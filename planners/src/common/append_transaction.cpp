#include "common/append_transaction.hpp"

#include <algorithm>
#include <ranges>

namespace ovu::planning {

Allocation& AppendTransaction::edit(std::size_t index) {
  // Every edit is journalled, repeated ones too: the rollback restores newest first.
  if (index < allocations_ && !committed_) edited_.emplace_back(index, schedule_.allocations[index]);
  return schedule_.allocations[index];
}

AppendTransaction::~AppendTransaction() {
  if (committed_) return;
  schedule_.allocations.resize(std::min(allocations_, schedule_.allocations.size()));
  schedule_.phases.erase(
      schedule_.phases.begin() + static_cast<std::ptrdiff_t>(std::min(phases_, schedule_.phases.size())),
      schedule_.phases.end());
  // Newest first, so an allocation edited twice ends with its oldest value.
  for (auto& [index, before] : std::views::reverse(edited_)) {
    if (index < schedule_.allocations.size()) schedule_.allocations[index] = std::move(before);
  }
  schedule_.peak_sram = std::move(peak_sram_);
}

}  // namespace ovu::planning
