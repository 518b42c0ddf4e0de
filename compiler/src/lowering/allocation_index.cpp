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

AllocationIndex::AllocationIndex(const std::vector<Allocation>& allocations) {
  // At most half full: every pair is distinct in the worst case.
  std::size_t bucket_count = 16;
  while (bucket_count < 2 * allocations.size()) bucket_count *= 2;
  buckets_.assign(bucket_count, Bucket{});

  // First pass: the pair of every allocation (numbered in order of first appearance, the number
  // kept in `begin` for now), and how many allocations each pair has.
  std::vector<std::uint32_t> pair_of(allocations.size());
  std::vector<std::uint32_t> counts;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    Bucket& bucket = buckets_[bucket_of(TensorTile{allocations[i].tensor, allocations[i].tile})];
    if (bucket.tile == EMPTY_TILE) {
      bucket = Bucket{allocations[i].tensor.value, allocations[i].tile, static_cast<std::uint32_t>(counts.size())};
      counts.push_back(0);
    }
    ++counts[bucket.begin];
    pair_of[i] = bucket.begin;
  }
  // Each pair's run starts after the previous one and its null; `counts` becomes each run's
  // start, then, in the second pass, its next free place.
  std::uint32_t next = 0;
  for (std::uint32_t& count : counts) next += std::exchange(count, next) + 1;
  for (Bucket& bucket : buckets_) {
    if (bucket.tile != EMPTY_TILE) bucket.begin = counts[bucket.begin];
  }
  // Second pass, in schedule order, keeps each pair's allocations in schedule order.
  grouped_.assign(next, nullptr);
  for (std::size_t i = 0; i < allocations.size(); ++i) grouped_[counts[pair_of[i]]++] = &allocations[i];
}

std::size_t AllocationIndex::bucket_of(const TensorTile& key) const {
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t bucket = mixed_hash(key) & mask;; bucket = (bucket + 1) & mask) {
    const Bucket& slot = buckets_[bucket];
    if (slot.tile == EMPTY_TILE || (slot.tile == key.tile && slot.tensor == key.tensor.value)) return bucket;
  }
}

void AllocationIndex::prefetch(TensorId tensor, std::uint16_t tile) const {
  const std::size_t mask = buckets_.size() - 1;
  __builtin_prefetch(&buckets_[mixed_hash(TensorTile{tensor, tile}) & mask]);
}

void AllocationIndex::prefetch(const KernelCommand& command) const {
  prefetch(command.output, command.tile);
  for (const TensorId input : command.inputs) prefetch(input, command.tile);
}

void AllocationIndex::prefetch(const Transfer& transfer) const {
  prefetch(transfer.tensor, transfer.destination_tile);
  prefetch(transfer.tensor, transfer.source_tile);
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const Bucket& slot = buckets_[bucket_of(TensorTile{tensor, tile})];
  if (slot.tile == EMPTY_TILE) return {};
  const Allocation* const* first = grouped_.data() + slot.begin;
  const Allocation* const* last = first;
  while (*last != nullptr) ++last;
  return {first, last};
}

namespace {

// The searches below run on one pair's allocations, looked up once per query.
using Allocations = std::span<const Allocation* const>;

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
