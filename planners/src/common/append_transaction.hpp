#pragma once
// Appending to a caller's schedule without half-done work.
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "ovu/schedule.hpp"

namespace ovu::planning {

// Every planner that appends to a schedule opens one of these first. Unless `commit` is called,
// its destructor puts the schedule back exactly as it was: allocations and phases added since are
// removed, allocations changed through `edit` get their old values back and peak SRAM is
// restored. An append that fails part-way therefore leaves the caller's schedule unchanged.
class AppendTransaction {
 public:
  explicit AppendTransaction(Schedule& schedule)
      : schedule_(schedule),
        allocations_(schedule.allocations.size()),
        phases_(schedule.phases.size()),
        peak_sram_(schedule.peak_sram) {}
  AppendTransaction(const AppendTransaction&) = delete;
  AppendTransaction& operator=(const AppendTransaction&) = delete;
  ~AppendTransaction();

  // The allocation at `index` for changing in place; one that existed before the transaction keeps
  // its old value for the rollback.
  [[nodiscard]] Allocation& edit(std::size_t index);
  // Keeps everything appended and changed.
  void commit() { committed_ = true; }

 private:
  Schedule& schedule_;
  std::size_t allocations_;
  std::size_t phases_;
  std::map<std::uint16_t, std::uint32_t> peak_sram_;
  std::vector<std::pair<std::size_t, Allocation>> edited_;  // index and value before each edit
  bool committed_ = false;
};

}  // namespace ovu::planning
