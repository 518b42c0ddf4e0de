/*
 * Indexes the regions already placed on one tile so that a first-fit search can find the lowest
 * free aligned address for a new region and lifetime. `add` keeps every region in placement order,
 * indexes those of at least one byte by address, and merges their byte ranges into maximal blocks
 * that record the intersection of their lifetimes. `lowest_fit` walks the blocks upward, jumping
 * over a block in one step when every region in it is live with the request and otherwise stepping
 * region by region through `skip_within`. Zero-byte regions and arenas near the top of the 32-bit
 * space fall back to `literal_fit`, a plain scan over all placed regions.
 */
#include "memory/tile_occupancy.hpp"

#include <algorithm>
#include <limits>

#include "ovu/checked.hpp"

namespace ovu::memory {

namespace {

// Candidates are held in 64 bits, so the 32-bit bound is kept in the same type for comparison.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// `value` rounded up to the alignment, or nullopt when that leaves 32 bits: such a candidate
// lies beyond every arena limit.
std::optional<std::uint64_t> align_up(std::uint64_t value, std::uint32_t alignment) {
  if (value > U32_MAX) return std::nullopt;
  const auto aligned = align_u32(static_cast<std::uint32_t>(value), alignment);
  if (!aligned) return std::nullopt;
  return *aligned;
}

// Summed in 64 bits, so a region ending at the top of the space does not wrap: address 4294967280
// with size 32 gives 4294967312.
std::uint64_t end_of(const Allocation& allocation) {
  return static_cast<std::uint64_t>(allocation.address) + allocation.size;
}

}  // namespace

// Adding in order keeps `placed_` in the caller's order, which decides which conflict
// `literal_fit` jumps past first.
TileOccupancy::TileOccupancy(const std::vector<Allocation>& placed) {
  placed_.reserve(placed.size());
  for (const Allocation& allocation : placed) add(allocation);
}

void TileOccupancy::add(const Allocation& allocation) {
  const std::size_t index = placed_.size();
  placed_.push_back(allocation);
  // Zero-byte regions stay in `placed_`, where `literal_fit` sees them, but are kept out of both
  // indexes; the flag sends every later search to `literal_fit`.
  if (allocation.size == 0) {
    has_empty_region_ = true;
    return;
  }
  by_address_.emplace(allocation.address, index);

  std::uint64_t start = allocation.address;
  // A region with live_from >= live_until starts the block as not all lived, so the block is never
  // skipped whole.
  Block joined{end_of(allocation), allocation.live_from, allocation.live_until,
               allocation.live_from < allocation.live_until};
  auto it = blocks_.upper_bound(start);
  // Steps back to the previous block when it reaches `start`; `>=` also joins a block that merely
  // touches, so [0,16) and [16,32) become one.
  if (it != blocks_.begin() && std::prev(it)->second.end >= start) it = std::prev(it);
  // Absorbs every block starting at or before the joined end: with [0,16) and [32,48) present,
  // adding [16,32) leaves one block [0,48).
  while (it != blocks_.end() && it->first <= joined.end) {
    start = std::min(start, it->first);
    joined.end = std::max(joined.end, it->second.end);
    // Max of starts and min of ends: a request overlaps every region's lifetime exactly when it
    // starts before the smallest end and ends after the largest start.
    joined.latest_from = std::max(joined.latest_from, it->second.latest_from);
    joined.earliest_until = std::min(joined.earliest_until, it->second.earliest_until);
    joined.all_lived = joined.all_lived && it->second.all_lived;
    it = blocks_.erase(it);
  }
  blocks_.emplace(start, joined);
}

Result<std::optional<std::uint32_t>> TileOccupancy::lowest_fit(const MemoryArena& arena, std::uint32_t size,
                                                               std::uint32_t alignment, std::uint64_t live_from,
                                                               std::uint64_t live_until) const {
  // When limit + size fits 32 bits no candidate below the limit can overflow, so the literal
  // scan either finds the lowest free aligned address or leaves the arena, whatever region it
  // jumps past first. Only the other cases need that scan itself.
  if (size == 0 || has_empty_region_ || !checked_add(arena.limit, size)) {
    return literal_fit(arena, size, alignment, live_from, live_until);
  }
  const auto first = align_u32(arena.base, alignment);
  if (!first) return std::optional<std::uint32_t>{};
  std::uint64_t candidate = *first;
  auto block = blocks_.upper_bound(candidate);
  // Strict `>` here, unlike in `add`: a block ending exactly at the candidate does not touch it.
  if (block != blocks_.begin() && std::prev(block)->second.end > candidate) block = std::prev(block);
  const bool lived = live_from < live_until;
  while (true) {
    // Compared by subtraction so that candidate + size is never formed when it could pass the
    // limit.
    if (candidate >= arena.limit || arena.limit - candidate < size) return std::optional<std::uint32_t>{};
    while (block != blocks_.end() && block->second.end <= candidate) ++block;
    // A gap was found: with candidate 32, size 16 and the next block starting at 48, 32 is
    // returned.
    if (block == blocks_.end() || block->first >= candidate + size) {
      return std::optional<std::uint32_t>{static_cast<std::uint32_t>(candidate)};
    }
    const Block& b = block->second;
    // Every region of a block is live with the request: every aligned address up to the
    // block's end shares a byte with one of them.
    const bool solid = lived && b.all_lived && b.latest_from < live_until && b.earliest_until > live_from;
    const auto next = solid ? align_up(b.end, alignment)
                            : skip_within(block->first, b, candidate, size, alignment, live_from, live_until);
    // An aligned end past 32 bits lies beyond every limit, so the arena has no fit.
    if (!next) return std::optional<std::uint32_t>{};
    candidate = *next;
    // The following block is tested against the new candidate on the next pass; the inner loop
    // skips it if it now lies wholly below.
    ++block;
  }
}

std::optional<std::uint64_t> TileOccupancy::skip_within(std::uint64_t block_start, const Block& block,
                                                        std::uint64_t candidate, std::uint32_t size,
                                                        std::uint32_t alignment, std::uint64_t live_from,
                                                        std::uint64_t live_until) const {
  // The block's regions in address order; a live one reaching past the candidate moves it.
  for (auto it = by_address_.lower_bound(block_start); it != by_address_.end() && it->first < block.end; ++it) {
    // Regions come in address order, so once one starts at or past the candidate's end, no later
    // one can overlap it.
    if (it->first >= candidate + size) break;
    const Allocation& region = placed_[it->second];
    if (!lifetimes_overlap(live_from, live_until, region.live_from, region.live_until)) continue;
    // A region that ended before the candidate, or whose lifetime is disjoint from the request,
    // does not move it.
    if (end_of(region) <= candidate) continue;
    const auto next = align_up(end_of(region), alignment);
    if (!next) return std::nullopt;
    candidate = *next;
  }
  return candidate;
}

Result<std::optional<std::uint32_t>> TileOccupancy::literal_fit(const MemoryArena& arena, std::uint32_t size,
                                                                std::uint32_t alignment, std::uint64_t live_from,
                                                                std::uint64_t live_until) const {
  std::optional<std::uint32_t> candidate = align_u32(arena.base, alignment);
  // Tests every placed region, zero-byte ones included; a zero-byte region conflicts only when it
  // lies strictly inside the candidate range.
  while (candidate && *candidate < arena.limit) {
    const auto end = checked_add(*candidate, size);
    // Overflow here is reported as an error rather than as no fit, which is the failure
    // `lowest_fit` documents.
    if (!end) return memory_error("address overflow");
    if (*end > arena.limit) break;
    const auto conflict = std::ranges::find_if(placed_, [&](const Allocation& a) {
      return lifetimes_overlap(live_from, live_until, a.live_from, a.live_until) && *candidate < end_of(a) &&
             a.address < *end;
    });
    if (conflict == placed_.end()) return candidate;
    const auto conflict_end = checked_add(conflict->address, conflict->size);
    // A conflict end or aligned address past 32 bits empties the candidate, ending the loop with
    // nullopt.
    candidate = conflict_end ? align_u32(*conflict_end, alignment) : std::nullopt;
  }
  return std::optional<std::uint32_t>{};
}

}  // namespace ovu::memory
