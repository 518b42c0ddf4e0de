// Placement of an appended GEMM around its parent schedule: tile rotation and block relocation.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "common/staging.hpp"
#include "gemm/geometry.hpp"
#include "ovu/checked.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/options.hpp"

namespace ovu {

namespace {

// Sums of squared byte loads need 128 bits.
__extension__ typedef unsigned __int128 Wide;  // NOLINT(modernize-use-using)

// One block of the plan to be given a new address.
struct Region {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
  std::uint32_t old_address = 0;
  MemoryPlacement placement = MemoryPlacement::Low;
  bool resident = false;
};

// The span [smallest base, largest limit) of the arenas; {0, 0} without arenas.
std::pair<std::uint32_t, std::uint32_t> arena_span(const std::vector<MemoryArena>& arenas) {
  if (arenas.empty()) return {0, 0};
  return {std::ranges::min(arenas, {}, &MemoryArena::base).base,
          std::ranges::max(arenas, {}, &MemoryArena::limit).limit};
}

// The parent's occupancy per tile; allocations on tiles beyond the parent's tile count occupy
// nothing here.
std::vector<OccupancyList> parent_occupancy(const Schedule& parent, std::uint64_t live_from, std::uint32_t base,
                                            std::uint32_t limit) {
  Result<std::vector<OccupancyList>> occupied =
      occupied_intervals_by_tile(parent.allocations, parent.tile_count, live_from, RESIDENT, base, limit);
  if (occupied) return std::move(*occupied);
  std::vector<Allocation> on_tiles;
  std::ranges::copy_if(parent.allocations, std::back_inserter(on_tiles),
                       [&](const Allocation& a) { return a.tile < parent.tile_count; });
  return occupied_intervals_by_tile(on_tiles, parent.tile_count, live_from, RESIDENT, base, limit)
      .value_or(std::vector<OccupancyList>(parent.tile_count));
}

// Inserts [start, end) before the first interval whose start is not below `start`.
void insert_interval(OccupancyList& list, OccupiedInterval interval) {
  const auto at = std::ranges::find_if(list, [&](const OccupiedInterval& i) { return i.start >= interval.start; });
  list.insert(at, interval);
}

std::vector<Region> build_regions(const BlockedGemmPlan& plan, const GemmDataType& type) {
  std::vector<Region> regions;
  regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  const auto add = [&](const BlockPlacement& b, std::uint32_t element_bytes, bool resident) {
    regions.push_back(Region{.tensor = b.tensor,
                             .tile = b.tile,
                             .size = std::uint32_t{b.rows} * b.columns * element_bytes,
                             .old_address = b.address,
                             .placement = resident ? MemoryPlacement::High : MemoryPlacement::Low,
                             .resident = resident});
  };
  for (const BlockPlacement& b : plan.left) add(b, 2, false);
  for (const BlockPlacement& b : plan.output) add(b, 2, false);
  for (const BlockPlacement& b : plan.right) add(b, type.weight_element_bytes(), true);
  // Equal sizes keep their build order (A, C, then B blocks).
  std::ranges::stable_sort(regions, {}, &Region::size);
  return regions;
}

// Blocks are relocated anywhere inside the policy's arenas, so every arena must end within tile
// SRAM and keep clear of the exchange window, where the GEMM and its prelude stage received
// blocks without looking at what lies there.
Status check_arenas(const MemoryPolicy& memory) {
  for (const auto& [list, name] : {std::pair{&memory.resident, "resident"}, std::pair{&memory.transient, "transient"}}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const MemoryArena& arena = (*list)[i];
      if (arena.limit > OVU21_MAX_DATA_LIMIT) {
        return memory_error("invalid tile-memory policy",
                            fmt::format("{} arena {} [0x{:x}, 0x{:x}) ends past the end of tile SRAM at 0x{:x}", name,
                                        i, arena.base, arena.limit, OVU21_MAX_DATA_LIMIT));
      }
      if (arena.base < EXCHANGE_WINDOW_LIMIT && arena.limit > EXCHANGE_WINDOW_BASE) {
        return memory_error("invalid tile-memory policy",
                            fmt::format("{} arena {} [0x{:x}, 0x{:x}) overlaps the exchange window 0x{:x}..0x{:x} "
                                        "where blocks are staged",
                                        name, i, arena.base, arena.limit, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT));
      }
    }
  }
  return {};
}

// The rotation r with the smallest (largest load, sum of squared loads, r), where the load of tile
// t is parent[t] + child[(t - r) mod n]. Trying every r tile by tile costs n² steps; instead the
// child bytes are cut into runs of equal value (a GEMM's weights give at most three: every tile
// holds q or q + 1 equal blocks, the q + 1 on one cyclic range), and each run contributes, for every
// r at once, its value plus the largest parent load under it (a sliding-window maximum) and its
// value times the parent bytes under it (prefix sums) to the cross term of the squares. That is
// n steps per run, with the same keys, compared in the same order.
std::uint16_t best_rotation(const std::vector<std::uint64_t>& parent, const std::vector<std::uint64_t>& child) {
  const std::size_t n = parent.size();
  // The parent loads twice over, so that every cyclic window is one contiguous range.
  std::vector<Wide> prefix(2 * n + 1, 0);
  for (std::size_t i = 0; i < 2 * n; ++i) prefix[i + 1] = prefix[i] + parent[i % n];
  Wide constant = 0;
  for (std::size_t t = 0; t < n; ++t) {
    constant += static_cast<Wide>(parent[t]) * parent[t] + static_cast<Wide>(child[t]) * child[t];
  }
  std::vector<std::uint64_t> largest(n, 0);
  std::vector<Wide> cross(n, 0);
  std::vector<std::uint64_t> window_max(n, 0);
  std::deque<std::size_t> candidates;
  for (std::size_t start = 0; start < n;) {
    std::size_t length = 1;
    while (start + length < n && child[start + length] == child[start]) ++length;
    const std::uint64_t value = child[start];
    // window_max[w]: the largest parent load on tiles w .. w + length - 1 (cyclically).
    candidates.clear();
    for (std::size_t i = 0; i < n + length - 1; ++i) {
      while (!candidates.empty() && parent[candidates.back() % n] <= parent[i % n]) candidates.pop_back();
      candidates.push_back(i);
      if (candidates.front() + length <= i) candidates.pop_front();
      if (i + 1 >= length) window_max[i + 1 - length] = parent[candidates.front() % n];
    }
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t w = (start + r) % n;
      largest[r] = std::max(largest[r], window_max[w] + value);
      cross[r] += static_cast<Wide>(value) * (prefix[w + length] - prefix[w]);
    }
    start += length;
  }
  using Key = std::tuple<std::uint64_t, Wide, std::uint16_t>;
  std::optional<Key> best;
  for (std::size_t r = 0; r < n; ++r) {
    const Key key{largest[r], constant + 2 * cross[r], static_cast<std::uint16_t>(r)};
    if (!best || key < *best) best = key;
  }
  return best ? std::get<2>(*best) : 0;
}

}  // namespace

std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      const std::vector<BlockPlacement>& child_resident,
                                                      std::uint32_t element_bytes,
                                                      const std::vector<MemoryArena>& arenas) {
  const std::uint16_t n = parent.tile_count;
  if (n == 0) return 0;
  const auto [base, limit] = arena_span(arenas);
  const std::vector<OccupancyList> occupied = parent_occupancy(parent, 0, base, limit);
  std::vector<std::uint64_t> parent_bytes(n, 0);
  for (std::uint16_t t = 0; t < n; ++t) {
    for (const OccupiedInterval& interval : occupied[t]) {
      for (const MemoryArena& arena : arenas) {
        const std::uint32_t start = std::max(interval.start, arena.base);
        const std::uint32_t end = std::min(interval.end, arena.limit);
        if (end > start) parent_bytes[t] += end - start;
      }
    }
  }
  std::vector<std::uint64_t> child_bytes(n, 0);
  for (const BlockPlacement& b : child_resident) {
    if (b.tile < n) child_bytes[b.tile] += std::uint64_t{b.rows} * b.columns * element_bytes;
  }
  return best_rotation(parent_bytes, child_bytes);
}

Status rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  const std::uint32_t n = plan.schedule.tile_count;
  if (rotation == 0 || n == 0) return {};
  const auto rotate = [&](std::uint16_t& tile) { tile = static_cast<std::uint16_t>((tile + rotation) % n); };
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& b : *blocks) rotate(b.tile);
  }
  for (Allocation& a : plan.schedule.allocations) rotate(a.tile);
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& t : exchange->transfers) {
        rotate(t.source_tile);
        rotate(t.destination_tile);
      }
    } else if (auto* compute = phase.compute()) {
      for (KernelCommand& c : compute->commands) rotate(c.tile);
    }
  }
  std::map<std::uint16_t, std::uint32_t> peak;
  for (const auto& [old_tile, bytes] : plan.schedule.peak_sram) {
    std::uint16_t tile = old_tile;
    rotate(tile);
    if (!peak.emplace(tile, bytes).second) {
      return graph_error("GEMM tile rotation produced duplicate peak SRAM entries");
    }
  }
  plan.schedule.peak_sram = std::move(peak);
  return {};
}

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                     const BlockedGemmConfig& config,
                                                                     const MemoryPolicy& memory) {
  // The occupancy tables are indexed by the parent's tiles.
  if (parent.tile_count != config.tile_count) return graph_error("composed schedules have different tile counts");
  OVU_TRY(check_arenas(memory));
  OVU_ASSIGN_OR_RETURN(BlockedGemmPlan plan, plan_blocked_gemm(config));
  const std::uint16_t rotation = choose_resident_tile_rotation_in_arenas(
      parent, plan.right, config.data_type.weight_element_bytes(), memory.resident);
  OVU_TRY(rotate_gemm_plan_tiles(plan, rotation));
  OVU_TRY(planning::check_plan_staging_clear(parent.allocations, parent.tile_count, parent.phases.size(),
                                             plan.schedule.allocations));

  const std::vector<Region> regions = build_regions(plan, config.data_type);
  std::vector<MemoryArena> all_arenas = memory.resident;
  all_arenas.insert(all_arenas.end(), memory.transient.begin(), memory.transient.end());
  if (all_arenas.empty()) return memory_error("appended GEMM requires at least one SRAM arena");
  const auto [base, limit] = arena_span(all_arenas);

  std::vector<OccupancyList> occupied_current = parent_occupancy(parent, parent.phases.size(), base, limit);
  std::vector<OccupancyList> occupied_all = parent_occupancy(parent, 0, base, limit);

  // The plan's fixed storage (accumulators, expansions, evacuation chunks) is reserved in both tables.
  std::vector<bool> is_region(plan.left.size() + plan.right.size() + plan.output.size(), false);
  for (const Region& r : regions) is_region[r.tensor.value] = true;
  const auto region_tensor = [&](TensorId t) { return t.value < is_region.size() && is_region[t.value]; };
  for (const Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || region_tensor(a.tensor)) continue;
    const std::uint64_t end = std::uint64_t{a.address} + a.size;
    const std::uint32_t start = std::max(a.address, base);
    const auto clipped_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, limit));
    if (clipped_end <= start) continue;
    occupied_current[a.tile].push_back({start, clipped_end});
    occupied_all[a.tile].push_back({start, clipped_end});
  }
  merge_occupied_intervals(occupied_current);
  merge_occupied_intervals(occupied_all);

  std::vector<std::uint32_t> new_address(is_region.size(), 0);
  std::unordered_map<std::uint16_t, std::vector<const Region*>> regions_by_tile;
  for (const Region& r : regions) {
    const std::vector<MemoryArena>& arenas = r.resident ? memory.resident : memory.transient;
    std::vector<OccupancyList>& table = r.resident ? occupied_all : occupied_current;
    std::vector<OccupancyList>& other = r.resident ? occupied_current : occupied_all;
    const Result<std::uint32_t> address =
        allocate_from_occupied_arenas(table[r.tile], r.size, arenas, 32, r.placement);
    if (!address) {
      return memory_error(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}", r.size,
                                      r.resident ? "resident" : "transient", r.tensor.value, r.tile,
                                      address.error().text()));
    }
    const auto end = checked_add<std::uint32_t>(*address, r.size);
    if (!end) return memory_error("appended GEMM allocation address overflow");
    insert_interval(other[r.tile], {*address, *end});
    new_address[r.tensor.value] = *address;
    regions_by_tile[r.tile].push_back(&r);
  }

  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& b : *blocks) b.address = new_address[b.tensor.value];
  }
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || a.address < config.data_base) continue;
    if (region_tensor(a.tensor)) {
      a.address = new_address[a.tensor.value];
      continue;
    }
    // Storage inside a region (an output block's evacuated rows) moves with it.
    const auto on_tile = regions_by_tile.find(a.tile);
    if (on_tile == regions_by_tile.end()) continue;
    for (const Region* r : on_tile->second) {
      if (r->old_address <= a.address &&
          std::uint64_t{a.address} + a.size <= std::uint64_t{r->old_address} + r->size) {
        a.address = new_address[r->tensor.value] + (a.address - r->old_address);
        break;
      }
    }
  }
  return plan;
}

}  // namespace ovu
