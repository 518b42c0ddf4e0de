#pragma once
// What the row-wise operators share when they append to a schedule: fresh tensor numbers, the
// receive buffers of their exchange phase, and leaving the schedule as it was when they fail.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/schedule.hpp"

namespace ovu::rowwise {

// The first tensor number above every tensor the schedule allocates and every tensor in `used`
// (1 when there are none), so that new tensors never collide with one the caller already names;
// Graph "{operation} has no tensor numbers left" unless `needed` numbers from there on exist.
[[nodiscard]] Result<std::uint64_t> next_tensor_number(const Schedule& schedule, std::span<const TensorId> used,
                                                       std::uint64_t needed, std::string_view operation);

// Receive buffers of an appended exchange phase. A buffer staged in exchange phase p is written
// during p and read by the compute phase p + 1, so it must keep clear of everything live on its
// tile through p + 1, and it must lie inside the exchange window.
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

// Truncates the schedule's allocations and phases back to their lengths at construction unless
// `keep` was called: an appending operation that fails part-way leaves the schedule unchanged.
class AppendTransaction {
 public:
  explicit AppendTransaction(Schedule& schedule)
      : schedule_(schedule), allocations_(schedule.allocations.size()), phases_(schedule.phases.size()) {}
  AppendTransaction(const AppendTransaction&) = delete;
  AppendTransaction& operator=(const AppendTransaction&) = delete;
  ~AppendTransaction();
  void keep() { kept_ = true; }

 private:
  Schedule& schedule_;
  std::size_t allocations_;
  std::size_t phases_;
  bool kept_ = false;
};

// Inserts [start, end) into a list sorted by start, keeping it sorted.
void insert_sorted(OccupancyList& list, OccupiedInterval interval);

}  // namespace ovu::rowwise
