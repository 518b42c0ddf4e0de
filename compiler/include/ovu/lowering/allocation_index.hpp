#pragma once
// Address lookup for lowering: every SRAM region of a schedule, found by tensor and tile.
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <unordered_set>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// A tensor's data on one tile: the key of every address lookup and availability set.
struct TensorTile {
  TensorId tensor;
  std::uint16_t tile = 0;
  auto operator<=>(const TensorTile&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TensorTile& value);

}  // namespace ovu

template <>
struct std::hash<ovu::TensorTile> {
  std::size_t operator()(const ovu::TensorTile& key) const noexcept {
    // The tile fits in 16 bits; mixing it into the high bits keeps nearby tensors apart.
    return std::hash<std::uint64_t>{}(key.tensor.value ^ (static_cast<std::uint64_t>(key.tile) << 48U) ^
                                      (static_cast<std::uint64_t>(key.tile) * 0x9E3779B97F4A7C15ULL));
  }
};

namespace ovu {

// Pairs whose data a tile holds; used for membership only, never iterated for output.
using TensorTileSet = std::unordered_set<TensorTile>;

// How many queries ahead a loop over transfers, groups or commands asks the index to `prefetch`.
inline constexpr std::size_t PREFETCH_DISTANCE = 8;

// One (tensor, tile) pair's allocations in schedule order: a view of positions in the schedule's
// allocation list, iterated as pointers to the allocations. Valid while its index is.
class AllocationRun {
 public:
  class iterator {
   public:
    using value_type = const Allocation*;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Allocation* base, const std::uint32_t* position) : base_(base), position_(position) {}
    const Allocation* operator*() const { return base_ + (*position_ & POSITION_MASK); }
    iterator& operator++() {
      ++position_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++position_;
      return before;
    }
    bool operator==(const iterator& other) const { return position_ == other.position_; }

   private:
    const Allocation* base_ = nullptr;
    const std::uint32_t* position_ = nullptr;
  };

  AllocationRun() = default;
  AllocationRun(const Allocation* base, const std::uint32_t* first, const std::uint32_t* last)
      : base_(base), first_(first), last_(last) {}

  [[nodiscard]] iterator begin() const { return {base_, first_}; }
  [[nodiscard]] iterator end() const { return {base_, last_}; }
  [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(last_ - first_); }
  [[nodiscard]] bool empty() const { return first_ == last_; }
  [[nodiscard]] const Allocation* operator[](std::size_t i) const { return base_ + (first_[i] & POSITION_MASK); }

  // A position's low 31 bits; the top bit is the index's own mark of a pair with one allocation.
  static constexpr std::uint32_t POSITION_MASK = 0x7FFFFFFFU;

 private:
  const Allocation* base_ = nullptr;
  const std::uint32_t* first_ = nullptr;
  const std::uint32_t* last_ = nullptr;
};

// Borrows a schedule's allocation list for one lowering call and answers "where does this
// tensor live on this tile" for exchange and tile-program lowering. Built in linear time into
// two flat arrays (an open-addressing table of pairs, and the positions of the allocations of
// pairs with more than one, grouped by pair, each run ended by a marker): schedules of a whole
// card hold hundreds of thousands of allocations, and one node per pair made building the index
// dominate lowering. A schedule's allocations are counted in 31 bits: 2^31 of them would take
// more than a hundred gigabytes.
class AllocationIndex {
 public:
  // Each (tensor, tile) list keeps the schedule's allocation order.
  explicit AllocationIndex(const std::vector<Allocation>& allocations);
  // The index only borrows: building it from a temporary would leave it dangling.
  explicit AllocationIndex(std::vector<Allocation>&&) = delete;

  // That pair's allocations in schedule order, empty when it has none.
  [[nodiscard]] AllocationRun at(TensorId tensor, std::uint16_t tile) const;
  // Starts loading the table slot of the pair, for a lookup a few steps later: on a whole card the
  // table is far larger than the caches, and waiting on one slot at a time was most of a lookup.
  void prefetch(TensorId tensor, std::uint16_t tile) const;
  // `prefetch` for the output and inputs of a command.
  void prefetch(const KernelCommand& command) const;
  // `prefetch` for the destination and the source of a transfer.
  void prefetch(const Transfer& transfer) const;
  // Starts loading what a lookup of the pair reads after its table slot: the allocation itself
  // (most pairs have one) or the pair's run of positions. Reads the slot, so it pays once the
  // slot is in the cache: a loop calls it a few steps after `prefetch` and a few before `at`.
  void prefetch_allocations(TensorId tensor, std::uint16_t tile) const;

  // For a loop at position `i` of `commands` (or `transfers`), the three stages of a lookup
  // ahead of time: the input list of the command 2 * PREFETCH_DISTANCE ahead (a heap block of
  // its own, which the next stage reads), the table slots of the record PREFETCH_DISTANCE ahead,
  // and the allocations of the one PREFETCH_DISTANCE / 2 ahead. On a whole card each stage is a
  // cache miss, and waiting on them one after another was most of the cost of a lookup.
  void prefetch_ahead(std::span<const KernelCommand> commands, std::size_t i) const;
  void prefetch_ahead(std::span<const Transfer> transfers, std::size_t i) const;

  // The first Home allocation's address, or Memory "missing home allocation for tensor T on tile N".
  [[nodiscard]] Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;
  // Where compute phase `phase` reads `tensor` on `tile`: a staged copy with
  // live_from < phase <= live_until, else the home region.
  [[nodiscard]] Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                            std::uint64_t phase) const;

  // The first staging buffer of exactly exchange phase `phase`: a copy the tile receives and relays
  // within the same phase.
  [[nodiscard]] const Allocation* same_phase_staging(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // The first staging buffer of an earlier exchange phase whose lifetime covers `phase`.
  [[nodiscard]] const Allocation* earlier_staging(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // The first Home allocation.
  [[nodiscard]] const Allocation* home(TensorId tensor, std::uint16_t tile) const;
  // What a transfer of exchange phase `phase` sends from, as the verifier reads it: an earlier
  // staged copy still live, else home, else this phase's staging buffer (one lookup for all three).
  [[nodiscard]] const Allocation* sending_source(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // True when the tile holds any Home allocation of the tensor (lifetimes are not consulted).
  [[nodiscard]] bool has_home(TensorId tensor, std::uint16_t tile) const { return home(tensor, tile) != nullptr; }
  // True when the pair is in `available` or the tile has a Home allocation of the tensor.
  [[nodiscard]] bool location_available(const TensorTileSet& available, TensorId tensor, std::uint16_t tile) const;

  // The address an exchange group of phase `phase` sends from. A tile that already held the
  // tensor when the phase began prefers an earlier staged copy, then home, then a same-phase
  // buffer; a relay that obtains it during the phase prefers the same-phase buffer.
  [[nodiscard]] Result<std::uint32_t> exchange_source_address(TensorId tensor, std::uint16_t tile,
                                                              std::uint64_t phase,
                                                              const TensorTileSet& available_before_phase) const;
  // The receive buffer of exchange phase `phase` on a destination tile.
  [[nodiscard]] Result<std::uint32_t> exchange_destination_address(TensorId tensor, std::uint16_t tile,
                                                                   std::uint64_t phase) const;

 private:
  // A slot of the open-addressing table, holding its pair's key so a lookup probes one array;
  // 16 bytes, four to a cache line. Most pairs have one allocation, whose position the slot holds
  // itself (marked by SINGLE), so their lookups read no second array.
  struct Bucket {
    std::uint64_t tensor = 0;
    std::uint32_t tile = EMPTY_TILE;  // EMPTY_TILE marks a free slot: real tiles fit 16 bits
    std::uint32_t run = 0;            // SINGLE | the allocation's position, or the run's start in `grouped_`
  };
  static constexpr std::uint32_t EMPTY_TILE = 0xFFFFFFFFU;
  static constexpr std::uint32_t SINGLE = 0x80000000U;
  static constexpr std::uint32_t END_OF_RUN = 0xFFFFFFFFU;

  // Where the probe for `key` starts.
  [[nodiscard]] std::size_t home_bucket(const TensorTile& key) const;
  // The bucket holding `key`, or the empty bucket where it would go.
  [[nodiscard]] std::size_t bucket_of(const TensorTile& key) const;

  const Allocation* allocations_ = nullptr;
  std::vector<Bucket> buckets_;  // at most two thirds full
  // The positions of each pair with several allocations together, in schedule order, each run
  // ended by END_OF_RUN: a lookup reads the table and then this array, with no third array of
  // ranges between them.
  std::vector<std::uint32_t> grouped_;
};

// True when the groups (left_source -> left_destinations) and (right_source -> right_destinations)
// touch a common tile, so they cannot run at the same time.
[[nodiscard]] bool exchange_groups_conflict(std::uint16_t left_source, const std::vector<std::uint16_t>& left_destinations,
                                            std::uint16_t right_source,
                                            const std::vector<std::uint16_t>& right_destinations);

}  // namespace ovu
