#include "appending.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ovu/checked.hpp"
#include "ovu/options.hpp"

namespace ovu::rowwise {

Result<std::uint64_t> next_tensor_number(const Schedule& schedule, std::span<const TensorId> used,
                                         std::uint64_t needed, std::string_view operation) {
  std::uint64_t largest = 0;
  bool any = !used.empty();
  for (const Allocation& allocation : schedule.allocations) {
    largest = std::max(largest, allocation.tensor.value);
    any = true;
  }
  for (const TensorId tensor : used) largest = std::max(largest, tensor.value);
  const std::optional<std::uint64_t> next = any ? checked_add<std::uint64_t>(largest, 1) : 1;
  if (!next || !checked_add(*next, needed)) return graph_error(fmt::format("{} has no tensor numbers left", operation));
  return *next;
}

AppendTransaction::~AppendTransaction() {
  if (kept_) return;
  schedule_.allocations.resize(allocations_);
  schedule_.phases.erase(schedule_.phases.begin() + static_cast<std::ptrdiff_t>(phases_), schedule_.phases.end());
}

Result<StagingWindow> StagingWindow::of(const Schedule& schedule, std::uint64_t exchange_phase) {
  const std::uint64_t read_end = checked_add<std::uint64_t>(exchange_phase, 2).value_or(RESIDENT);
  OVU_ASSIGN_OR_RETURN(std::vector<OccupancyList> occupied,
                       occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, exchange_phase, read_end,
                                                  EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT));
  return StagingWindow(std::move(occupied));
}

Status StagingWindow::claim(std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  const std::optional<std::uint32_t> end = checked_add(address, size);
  if (address < EXCHANGE_WINDOW_BASE || !end || *end > EXCHANGE_WINDOW_LIMIT || tile >= occupied_.size()) {
    return memory_error(fmt::format("tile {} cannot stage {} bytes at 0x{:x}: the exchange window is 0x{:x}..0x{:x}",
                                    tile, size, address, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT));
  }
  OccupancyList& list = occupied_[tile];
  // The list stays sorted and disjoint, so only the interval before the end can reach into the range.
  const auto after = std::ranges::lower_bound(list, *end, {}, &OccupiedInterval::start);
  if (after != list.begin() && std::prev(after)->end > address) {
    return memory_error(fmt::format("tile {} cannot stage {} bytes at 0x{:x}: live data occupies 0x{:x}..0x{:x}",
                                    tile, size, address, std::prev(after)->start, std::prev(after)->end));
  }
  insert_sorted(list, {address, *end});
  return {};
}

void insert_sorted(OccupancyList& list, OccupiedInterval interval) {
  const auto position = std::ranges::upper_bound(list, interval.start, {}, &OccupiedInterval::start);
  list.insert(position, interval);
}

}  // namespace ovu::rowwise
