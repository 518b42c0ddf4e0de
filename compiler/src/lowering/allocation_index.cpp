#include "ovu/lowering/allocation_index.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "ovu/debug.hpp"

namespace ovu {

std::ostream& operator<<(std::ostream& os, const TensorTile& value) {
  return debug::Record(os, "TensorTile").field("tensor", value.tensor).field("tile", value.tile).finish();
}

namespace {

std::string location_text(TensorId tensor, std::uint16_t tile) {
  return "tensor " + std::to_string(tensor.value) + " on tile " + std::to_string(tile);
}

}  // namespace

// The compiler sees that a function doing nothing but prefetch has no effect a program can
// observe, and drops the calls to it made where its body is visible (`prefetch_ahead` calling
// `prefetch` here compiled to nothing). Keeping it out of interprocedural analysis keeps every
// call.
#define PREFETCHING [[gnu::noipa]]

namespace {

// Spreads (tensor, tile) over the table's low bits: consecutive tensors and tiles are the
// common keys, and a plain identity hash would pile them into runs.
std::size_t mixed_hash(const TensorTile& key) {
  std::uint64_t x = key.tensor.value ^ (static_cast<std::uint64_t>(key.tile) << 48U);
  x ^= x >> 30U;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27U;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31U;
  return static_cast<std::size_t>(x);
}

}  // namespace

AllocationIndex::AllocationIndex(const std::vector<Allocation>& allocations) : allocations_(allocations.data()) {
  // At most two thirds full, every pair being distinct in the worst case: short probe runs, and
  // a table sized to the allocations rather than to the next power of two, which on a whole
  // card was up to twice as large.
  buckets_.assign(allocations.size() + allocations.size() / 2 + 16, Bucket{});

  // First pass: the pair of every allocation (numbered in order of first appearance, the number
  // kept in `run` for now), how many allocations each pair has and where its first one is.
  std::vector<std::uint32_t> pair_of(allocations.size());
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> first_of;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (i + PREFETCH_DISTANCE < allocations.size()) {
      const Allocation& ahead = allocations[i + PREFETCH_DISTANCE];
      __builtin_prefetch(&buckets_[home_bucket(TensorTile{ahead.tensor, ahead.tile})], 1);
    }
    Bucket& bucket = buckets_[bucket_of(TensorTile{allocations[i].tensor, allocations[i].tile})];
    if (bucket.tile == EMPTY_TILE) {
      bucket = Bucket{allocations[i].tensor.value, allocations[i].tile, static_cast<std::uint32_t>(counts.size())};
      counts.push_back(0);
      first_of.push_back(static_cast<std::uint32_t>(i));
    }
    ++counts[bucket.run];
    pair_of[i] = bucket.run;
  }
  // A pair with one allocation keeps its position in its slot. The other pairs' runs follow one
  // another in `grouped_`, each with its end marker; `counts` becomes each run's start, then, in
  // the second pass, its next free place.
  std::uint32_t next = 0;
  for (std::size_t pair = 0; pair < counts.size(); ++pair) {
    counts[pair] = counts[pair] == 1 ? SINGLE | first_of[pair] : std::exchange(next, next + counts[pair] + 1);
  }
  for (Bucket& bucket : buckets_) {
    if (bucket.tile != EMPTY_TILE) bucket.run = counts[bucket.run];
  }
  // Second pass, in schedule order, keeps each pair's allocations in schedule order.
  grouped_.assign(next, END_OF_RUN);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    std::uint32_t& place = counts[pair_of[i]];
    if ((place & SINGLE) == 0) grouped_[place++] = static_cast<std::uint32_t>(i);
  }
}

std::size_t AllocationIndex::home_bucket(const TensorTile& key) const {
  // The hash's high 32 bits scaled onto the table, for any table size: the table has fewer than
  // 2^32 slots, the allocations being counted in 31 bits.
  return static_cast<std::size_t>(((mixed_hash(key) >> 32U) * buckets_.size()) >> 32U);
}

std::size_t AllocationIndex::bucket_of(const TensorTile& key) const {
  for (std::size_t bucket = home_bucket(key);; bucket = bucket + 1 == buckets_.size() ? 0 : bucket + 1) {
    const Bucket& slot = buckets_[bucket];
    if (slot.tile == EMPTY_TILE || (slot.tile == key.tile && slot.tensor == key.tensor.value)) return bucket;
  }
}

PREFETCHING void AllocationIndex::prefetch(TensorId tensor, std::uint16_t tile) const {
  __builtin_prefetch(&buckets_[home_bucket(TensorTile{tensor, tile})]);
}

PREFETCHING void AllocationIndex::prefetch(const KernelCommand& command) const {
  prefetch(command.output, command.tile);
  for (const TensorId input : command.inputs) prefetch(input, command.tile);
}

PREFETCHING void AllocationIndex::prefetch(const Transfer& transfer) const {
  prefetch(transfer.tensor, transfer.destination_tile);
  prefetch(transfer.tensor, transfer.source_tile);
}

PREFETCHING void AllocationIndex::prefetch_allocations(TensorId tensor, std::uint16_t tile) const {
  const Bucket& slot = buckets_[bucket_of(TensorTile{tensor, tile})];
  if (slot.tile == EMPTY_TILE) return;
  if ((slot.run & SINGLE) != 0) {
    __builtin_prefetch(allocations_ + (slot.run & AllocationRun::POSITION_MASK));
  } else {
    __builtin_prefetch(grouped_.data() + slot.run);
  }
}

PREFETCHING void AllocationIndex::prefetch_ahead(std::span<const KernelCommand> commands, std::size_t i) const {
  constexpr std::size_t NEAR = PREFETCH_DISTANCE / 2;
  if (i + 2 * PREFETCH_DISTANCE < commands.size()) __builtin_prefetch(commands[i + 2 * PREFETCH_DISTANCE].inputs.data());
  if (i + PREFETCH_DISTANCE < commands.size()) prefetch(commands[i + PREFETCH_DISTANCE]);
  if (i + NEAR < commands.size()) {
    const KernelCommand& command = commands[i + NEAR];
    prefetch_allocations(command.output, command.tile);
    for (const TensorId input : command.inputs) prefetch_allocations(input, command.tile);
  }
}

PREFETCHING void AllocationIndex::prefetch_ahead(std::span<const Transfer> transfers, std::size_t i) const {
  constexpr std::size_t NEAR = PREFETCH_DISTANCE / 2;
  if (i + PREFETCH_DISTANCE < transfers.size()) prefetch(transfers[i + PREFETCH_DISTANCE]);
  if (i + NEAR < transfers.size()) {
    const Transfer& transfer = transfers[i + NEAR];
    prefetch_allocations(transfer.tensor, transfer.destination_tile);
    prefetch_allocations(transfer.tensor, transfer.source_tile);
  }
}

AllocationRun AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const Bucket& slot = buckets_[bucket_of(TensorTile{tensor, tile})];
  if (slot.tile == EMPTY_TILE) return {};
  if ((slot.run & SINGLE) != 0) return {allocations_, &slot.run, &slot.run + 1};
  const std::uint32_t* first = grouped_.data() + slot.run;
  const std::uint32_t* last = first;
  while (*last != END_OF_RUN) ++last;
  return {allocations_, first, last};
}

namespace {

// The searches below run on one pair's allocations, looked up once per query.
using Allocations = AllocationRun;

const Allocation* first_home(Allocations allocations) {
  for (const Allocation* allocation : allocations) {
    if (allocation->kind.is_home()) return allocation;
  }
  return nullptr;
}

const Allocation* first_same_phase_staging(Allocations allocations, std::uint64_t phase) {
  for (const Allocation* allocation : allocations) {
    if (allocation->kind.staging_phase() == phase) return allocation;
  }
  return nullptr;
}

const Allocation* first_earlier_staging(Allocations allocations, std::uint64_t phase) {
  for (const Allocation* allocation : allocations) {
    const auto staged_in = allocation->kind.staging_phase();
    if (staged_in && *staged_in < phase && allocation->live_from <= phase && phase < allocation->live_until) {
      return allocation;
    }
  }
  return nullptr;
}

}  // namespace

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  if (const Allocation* found = home(tensor, tile)) return found->address;
  return memory_error("missing home allocation for " + location_text(tensor, tile));
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::uint64_t phase) const {
  // A staging buffer of exchange phase q - 1 lives in [q - 1, q); the compute phase q that
  // reads it lies just past its counted lifetime, hence `phase <= live_until`.
  const Allocations allocations = at(tensor, tile);
  for (const Allocation* allocation : allocations) {
    if (allocation->kind.is_staging() && allocation->live_from < phase && phase <= allocation->live_until) {
      return allocation->address;
    }
  }
  if (const Allocation* found = first_home(allocations)) return found->address;
  return memory_error("missing home allocation for " + location_text(tensor, tile));
}

const Allocation* AllocationIndex::same_phase_staging(TensorId tensor, std::uint16_t tile,
                                                      std::uint64_t phase) const {
  return first_same_phase_staging(at(tensor, tile), phase);
}

const Allocation* AllocationIndex::earlier_staging(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
  return first_earlier_staging(at(tensor, tile), phase);
}

const Allocation* AllocationIndex::home(TensorId tensor, std::uint16_t tile) const { return first_home(at(tensor, tile)); }

const Allocation* AllocationIndex::sending_source(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
  const Allocations allocations = at(tensor, tile);
  if (const Allocation* earlier = first_earlier_staging(allocations, phase)) return earlier;
  if (const Allocation* home_region = first_home(allocations)) return home_region;
  return first_same_phase_staging(allocations, phase);
}

bool AllocationIndex::location_available(const TensorTileSet& available, TensorId tensor, std::uint16_t tile) const {
  return available.contains(TensorTile{tensor, tile}) || has_home(tensor, tile);
}

Result<std::uint32_t> AllocationIndex::exchange_source_address(TensorId tensor, std::uint16_t tile,
                                                               std::uint64_t phase,
                                                               const TensorTileSet& available_before_phase) const {
  const Allocations allocations = at(tensor, tile);
  const Allocation* home_region = first_home(allocations);
  const Allocation* chosen = nullptr;
  if (available_before_phase.contains(TensorTile{tensor, tile}) || home_region != nullptr) {
    chosen = first_earlier_staging(allocations, phase);
    if (chosen == nullptr) chosen = home_region;
    if (chosen == nullptr) chosen = first_same_phase_staging(allocations, phase);
  } else {
    chosen = first_same_phase_staging(allocations, phase);
    if (chosen == nullptr) chosen = first_earlier_staging(allocations, phase);
  }
  if (chosen == nullptr) return memory_error("missing source allocation for " + location_text(tensor, tile));
  return chosen->address;
}

Result<std::uint32_t> AllocationIndex::exchange_destination_address(TensorId tensor, std::uint16_t tile,
                                                                    std::uint64_t phase) const {
  if (const Allocation* found = same_phase_staging(tensor, tile, phase)) return found->address;
  return memory_error("missing staging allocation for " + location_text(tensor, tile));
}

bool exchange_groups_conflict(std::uint16_t left_source, const std::vector<std::uint16_t>& left_destinations,
                              std::uint16_t right_source, const std::vector<std::uint16_t>& right_destinations) {
  if (left_source == right_source) return true;
  if (std::ranges::find(left_destinations, right_source) != left_destinations.end()) return true;
  if (std::ranges::find(right_destinations, left_source) != right_destinations.end()) return true;
  return std::ranges::any_of(left_destinations, [&](std::uint16_t tile) {
    return std::ranges::find(right_destinations, tile) != right_destinations.end();
  });
}

}  // namespace ovu
