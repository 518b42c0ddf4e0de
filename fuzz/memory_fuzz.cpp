// Tile memory on its own: region policies, the lifetime-aware searches, the interval-list
// allocators and the compiler's first-fit allocator, with hostile windows, sizes, alignments,
// lifetimes and occupancy lists.
#include <algorithm>

#include "harness.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/plan.hpp"
#include "ovu/memory/policy.hpp"

namespace ovu::fuzz {
namespace {

// The list mixes powers of two with values a search has to handle: zero, non-powers of two such as
// 3 and 24, and a lone top bit. Under the check in searches, a search given alignment zero may
// never return a region.
std::uint32_t random_alignment(std::mt19937_64& rng) {
  static const std::vector<std::uint32_t> alignments = {1, 2, 4, 8, 16, 32, 64, 4096, 0, 3, 24, 0x80000000};
  return pick(rng, alignments);
}

std::uint64_t random_from(std::mt19937_64& rng) { return mostly_u64(rng, 0, 8, 8); }
// Now and then the region stays RESIDENT instead of ending at a drawn step. This gives the
// lifetime checks both open-ended and bounded lifetimes.
std::uint64_t random_until(std::mt19937_64& rng) { return chance(rng, 6) ? RESIDENT : mostly_u64(rng, 0, 10, 8); }

// Now and then both ends are edge values, so the limit can fall at or below the base. Otherwise
// the window is a drawn length of 0 to 0x2000 bytes past the base, and a zero length gives an
// empty window.
MemoryArena random_arena(std::mt19937_64& rng) {
  if (chance(rng, 5)) return MemoryArena{edge_u32(rng), edge_u32(rng)};
  const auto base = static_cast<std::uint32_t>(draw(rng, 0x50000, 0xE0000));
  return MemoryArena{base, base + static_cast<std::uint32_t>(draw(rng, 0, 0x2000))};
}

// Draws zero to three arenas. An empty list makes the arena searches run with nowhere to place
// anything.
std::vector<MemoryArena> random_arenas(std::mt19937_64& rng) {
  std::vector<MemoryArena> arenas;
  const auto count = draw(rng, 0, 3);
  for (std::uint64_t i = 0; i < count; ++i) arenas.push_back(random_arena(rng));
  return arenas;
}

// Addresses are kept in a narrow band and tiles in a small range, so drawn allocations often
// collide. Each tensor id is its loop index.
std::vector<Allocation> random_allocations(std::mt19937_64& rng) {
  std::vector<Allocation> allocations;
  const auto count = draw(rng, 0, 40);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto address = mostly_u32(rng, 0x50000, 0x52000, 10);
    const auto size = mostly_u32(rng, 1, 0x400, 10);
    // overlaps_live ignores the kind, so exchange-staging regions and home regions block a search
    // alike.
    const auto kind = chance(rng, 3) ? AllocationKind::exchange_staging(random_from(rng)) : AllocationKind::home();
    allocations.push_back(Allocation{TensorId{i}, mostly_u16(rng, 0, 3, 10), address, size, random_from(rng),
                                     random_until(rng), kind});
  }
  return allocations;
}

OccupancyList random_occupancy(std::mt19937_64& rng) {
  OccupancyList list;
  const auto count = draw(rng, 0, 12);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto start = mostly_u32(rng, 0x50000, 0x52000, 10);
    // Now and then the end is an edge value, which can lie below the start or far past it.
    list.push_back({start, chance(rng, 10) ? edge_u32(rng) : start + static_cast<std::uint32_t>(draw(rng, 0, 0x200))});
  }
  // Callers hand the allocators normalised lists; now and then this one is not.
  if (!chance(rng, 6)) {
    // merge_occupied_intervals works in place on a vector of lists. The single list is wrapped in
    // a vector, merged, then taken back out.
    std::vector<OccupancyList> lists{list};
    merge_occupied_intervals(lists);
    list = lists.front();
  }
  return list;
}

// Reports true when an allocation on the same tile has an overlapping lifetime and a byte range
// that intersects. Both ends are widened to 64 bits so a region near 2^32 cannot wrap. For
// example, with a at 0x100 and size 0x10, a query at 0x10F of size 1 overlaps, but a query at
// 0x110 does not. A zero-size query never overlaps.
bool overlaps_live(const std::vector<Allocation>& allocations, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::uint64_t from, std::uint64_t until) {
  return std::ranges::any_of(allocations, [&](const Allocation& a) {
    return a.tile == tile && lifetimes_overlap(from, until, a.live_from, a.live_until) &&
           address < static_cast<std::uint64_t>(a.address) + a.size &&
           a.address < static_cast<std::uint64_t>(address) + size;
  });
}

// Each region list gets zero to four picks, and repeats are allowed.
void policies(std::mt19937_64& rng) {
  static const std::vector<Ovu21MemoryRegion> regions = {Ovu21MemoryRegion::OrdinaryLow,
                                                         Ovu21MemoryRegion::Interleaved,
                                                         Ovu21MemoryRegion::OrdinaryHigh};
  std::vector<Ovu21MemoryRegion> resident;
  std::vector<Ovu21MemoryRegion> transient;
  for (auto n = draw(rng, 0, 4); n > 0; --n) resident.push_back(pick(rng, regions));
  for (auto n = draw(rng, 0, 4); n > 0; --n) transient.push_back(pick(rng, regions));
  const auto policy = MemoryPolicy::ovu21(mostly_u32(rng, 0, 0x80000), mostly_u32(rng, 0x80000, 0xE8000), resident,
                                          transient);
  // ovu21 may refuse its inputs, and that is not a failure. A policy it does return must pass its
  // own validate. The hand-built policy from random arenas only has to validate without crashing.
  if (policy) check(policy->validate().has_value(), "an ovu21 policy fails its own validation");
  MemoryPolicy hand_built{random_arenas(rng), random_arenas(rng)};
  static_cast<void>(hand_built.validate());
}

void searches(std::mt19937_64& rng) {
  const std::vector<Allocation> allocations = random_allocations(rng);
  const std::vector<Allocation> allocations_before = allocations;
  const std::uint16_t tile = mostly_u16(rng, 0, 3, 10);
  const std::uint32_t size = mostly_u32(rng, 1, 0x300);
  const std::uint64_t from = random_from(rng);
  const std::uint64_t until = random_until(rng);
  const MemoryArena window = random_arena(rng);
  const MemoryConstraint constraint{window.base, window.limit, random_alignment(rng),
                                    chance(rng, 2) ? MemoryPlacement::Low : MemoryPlacement::High};
  const auto found = find_free_region(allocations, tile, size, from, until, constraint);
  if (found) {
    // The end is widened, so a region ending exactly at the limit passes. For example, with base
    // 0x50000, limit 0x50100 and size 0x100, the only accepted address is 0x50000.
    check(*found >= constraint.base && static_cast<std::uint64_t>(*found) + size <= constraint.limit,
          "find_free_region left its window");
    // Testing alignment first makes any result under zero alignment a failure. It also keeps the
    // modulo from dividing by zero.
    check(constraint.alignment != 0 && *found % constraint.alignment == 0, "find_free_region is not aligned");
    check(!overlaps_live(allocations, tile, *found, size, from, until), "find_free_region overlaps a live region");
  }
  const std::vector<MemoryArena> arenas = random_arenas(rng);
  const std::uint32_t alignment = random_alignment(rng);
  const auto placement = chance(rng, 2) ? MemoryPlacement::Low : MemoryPlacement::High;
  const auto in_arenas = find_free_region_in_arenas(allocations, tile, size, from, until, arenas, alignment, placement);
  if (in_arenas) {
    // It is enough for the result to fit one arena. With no arenas, any_of is false, so any result
    // at all is a failure.
    check(std::ranges::any_of(arenas, [&](const MemoryArena& a) {
            return *in_arenas >= a.base && static_cast<std::uint64_t>(*in_arenas) + size <= a.limit;
          }),
          "find_free_region_in_arenas left every arena");
    check(!overlaps_live(allocations, tile, *in_arenas, size, from, until),
          "find_free_region_in_arenas overlaps a live region");
  }
  const auto tile_count = mostly_u16(rng, 1, 5, 10);
  const auto lists = occupied_intervals_by_tile(allocations, tile_count, from, until, window.base, window.limit);
  // A successful call must give exactly one list per tile, and tile_count is at least one.
  if (lists) check(lists->size() == tile_count, "occupied_intervals_by_tile lost a tile");
  // The copy taken before the searches must still match after all three calls.
  check(allocations == allocations_before, "a search changed its allocations");
}

void interval_allocators(std::mt19937_64& rng) {
  OccupancyList list = random_occupancy(rng);
  const OccupancyList before = list;
  const std::uint32_t size = mostly_u32(rng, 1, 0x300);
  const MemoryArena window = random_arena(rng);
  const MemoryConstraint constraint{window.base, window.limit, random_alignment(rng),
                                    chance(rng, 2) ? MemoryPlacement::Low : MemoryPlacement::High};
  // A failed call must leave the list as it was. A successful one must grow it by exactly one
  // entry, so the new interval is not merged into its neighbours.
  const auto one = allocate_from_occupied(list, size, constraint);
  if (!one) check(list == before, "a failed allocate_from_occupied changed the list");
  if (one) check(list.size() == before.size() + 1, "allocate_from_occupied did not insert the interval");

  // The arena variant runs on the list the first allocation may already have grown.
  const OccupancyList before_arenas = list;
  const auto arenas = random_arenas(rng);
  const auto many = allocate_from_occupied_arenas(list, size, arenas, random_alignment(rng),
                                                  chance(rng, 2) ? MemoryPlacement::Low : MemoryPlacement::High);
  if (!many) check(list == before_arenas, "a failed allocate_from_occupied_arenas changed the list");
  if (many) {
    // Sorted output is only demanded from sorted input, because random_occupancy sometimes leaves
    // its list unnormalised.
    check(!std::ranges::is_sorted(before_arenas) || std::ranges::is_sorted(list),
          "allocate_from_occupied_arenas unsorted the list");
    check(std::ranges::any_of(arenas, [&](const MemoryArena& a) {
            return *many >= a.base && static_cast<std::uint64_t>(*many) + size <= a.limit;
          }),
          "allocate_from_occupied_arenas left every arena");
  }
  // The grown list is merged alongside a fresh random one. The strict < means intervals that only
  // touch, one ending where the next starts, must also have been joined.
  std::vector<OccupancyList> lists{list, random_occupancy(rng)};
  merge_occupied_intervals(lists);
  for (const OccupancyList& merged : lists) {
    for (std::size_t i = 1; i < merged.size(); ++i) {
      check(merged[i - 1].end < merged[i].start, "merged list is not sorted, disjoint and apart");
    }
  }
}

// allocations and by_tile build up across requests, so each placement has to avoid all earlier
// live ones. Only two or three tiles are drawn, so conflicts are frequent, and sizes may be zero.
void first_fit(std::mt19937_64& rng) {
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  const std::vector<MemoryArena> arenas = random_arenas(rng);
  const auto requests = draw(rng, 1, 30);
  for (std::uint64_t r = 0; r < requests; ++r) {
    const std::vector<Allocation> before = allocations;
    const AllocationsByTile by_tile_before = by_tile;
    const std::uint16_t tile = mostly_u16(rng, 0, 2, 10);
    const std::uint32_t size = mostly_u32(rng, 0, 0x300);
    const std::uint64_t from = random_from(rng);
    const std::uint64_t until = random_until(rng);
    const Status placed = allocate_region(allocations, by_tile, TensorId{r}, tile, size, from, until,
                                          random_alignment(rng), AllocationKind::home(), arenas, "fuzz");
    // A failed request must leave both containers untouched before the next request runs.
    if (!placed) {
      check(allocations == before && by_tile == by_tile_before, "a failed allocate_region changed its inputs");
      continue;
    }
    const Allocation& a = allocations.back();
    // The new region is checked against the snapshot, so it may not overlap any region that was
    // live before it.
    check(!overlaps_live(before, tile, a.address, a.size, from, until), "allocate_region overlaps a live region");
    check(by_tile[tile].back() == a, "allocate_region did not record the region by tile");
  }
}

}  // namespace
}  // namespace ovu::fuzz

int main(int argc, char** argv) {
  // Each iteration runs 20 rounds of the four checks, all drawing from one rng in a fixed order.
  // Any change to how many values a function draws shifts every later draw.
  return ovu::fuzz::run(argc, argv, "memory", [](ovu::fuzz::Iteration& it) {
    for (int round = 0; round < 20; ++round) {
      ovu::fuzz::policies(it.rng);
      ovu::fuzz::searches(it.rng);
      ovu::fuzz::interval_allocators(it.rng);
      ovu::fuzz::first_fit(it.rng);
    }
  });
}
