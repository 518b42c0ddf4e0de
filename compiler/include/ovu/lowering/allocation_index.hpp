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

// Borrows a schedule's allocation list for one lowering call and answers "where does this
// tensor live on this tile" for exchange and tile-program lowering. Built in linear time into
// two flat arrays (an open-addressing table of pairs, and the allocations grouped by pair, each
// pair's run ended by a null): schedules of a whole card hold hundreds of thousands of
// allocations, and one node per pair made building the index dominate lowering.
class AllocationIndex {
 public:
  // Each (tensor, tile) list keeps the schedule's allocation order.
  explicit AllocationIndex(const std::vector<Allocation>& allocations);
  // The index only borrows: building it from a temporary would leave it dangling.
  explicit AllocationIndex(std::vector<Allocation>&&) = delete;

  // That pair's allocations in schedule order, empty when it has none.
  [[nodiscard]] std::span<const Allocation* const> at(TensorId tensor, std::uint16_t tile) const;
  // Starts loading the table slot of the pair, for a lookup a few steps later: on a whole card the
  // table is far larger than the caches, and waiting on one slot at a time was most of a lookup.
  void prefetch(TensorId tensor, std::uint16_t tile) const;
  // `prefetch` for the output and inputs of a command.
  void prefetch(const KernelCommand& command) const;
  // `prefetch` for the destination and the source of a transfer.
  void prefetch(const Transfer& transfer) const;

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
  // 16 bytes, four to a cache line. Positions fit 32 bits: a schedule with 2^32 allocations would
  // take hundreds of gigabytes.
  struct Bucket {
    std::uint64_t tensor = 0;
    std::uint32_t tile = EMPTY_TILE;  // EMPTY_TILE marks a free slot: real tiles fit 16 bits
    std::uint32_t begin = 0;          // the pair's first allocation in `grouped_`
  };
  static constexpr std::uint32_t EMPTY_TILE = 0xFFFFFFFFU;

  // The bucket holding `key`, or the empty bucket where it would go.
  [[nodiscard]] std::size_t bucket_of(const TensorTile& key) const;

  std::vector<Bucket> buckets_;  // size a power of two, at most half full
  // Each pair's allocations together, in schedule order, each run ended by a null: a lookup reads
  // the table and then this array, with no third array of ranges between them.
  std::vector<const Allocation*> grouped_;
};

// True when the groups (left_source -> left_destinations) and (right_source -> right_destinations)
// touch a common tile, so they cannot run at the same time.
[[nodiscard]] bool exchange_groups_conflict(std::uint16_t left_source, const std::vector<std::uint16_t>& left_destinations,
                                            std::uint16_t right_source,
                                            const std::vector<std::uint16_t>& right_destinations);

}  // namespace ovu
