#pragma once
// Receive buffers of an appended exchange phase. A buffer staged in exchange phase p is written
// during p and read by the compute phase p + 1, so it must keep clear of everything live on its
// tile through p + 1, and it must lie inside the exchange window.
#include <cstdint>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/schedule.hpp"

namespace ovu::rowwise {

class StagingWindow {
 public:
  // The exchange-window occupancy of every tile during phases [exchange_phase, exchange_phase + 2).
  [[nodiscard]] static Result<StagingWindow> of(const Schedule& schedule, std::uint64_t exchange_phase);

  // Records [address, address + size) on `tile`, or a Memory error naming the tile when the range
  // leaves the exchange window or meets data already live there (the window is then unchanged).
  [[nodiscard]] Status claim(std::uint16_t tile, std::uint32_t address, std::uint32_t size);

 private:
  explicit StagingWindow(std::vector<OccupancyList> occupied) : occupied_(std::move(occupied)) {}
  std::vector<OccupancyList> occupied_;
};

// Inserts [start, end) into a list sorted by start, keeping it sorted.
void insert_sorted(OccupancyList& list, OccupiedInterval interval);

}  // namespace ovu::rowwise
