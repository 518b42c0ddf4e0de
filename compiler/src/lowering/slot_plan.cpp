#include "lowering/slot_plan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "ovu/compile.hpp"
#include "ovu/debug.hpp"

namespace ovu::lowering {

std::ostream& operator<<(std::ostream& os, const PendingGroup& value) {
  return debug::Record(os, "PendingGroup")
      .field("source", value.source)
      .field("tensor", value.tensor)
      .field("bytes", value.bytes)
      .field("destinations", value.destinations)
      .finish();
}

namespace {

struct GroupKey {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    return std::hash<TensorTile>{}(TensorTile{key.tensor, key.source}) ^
           (std::hash<std::uint32_t>{}(key.bytes) * 0x9E3779B97F4A7C15ULL);
  }
};

}  // namespace

std::vector<PendingGroup> group_transfers(const std::vector<Transfer>& transfers) {
  std::vector<PendingGroup> groups;
  // Only the first group of a key is ever joined, and it is the only one a key ever opens.
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> group_of;
  for (const Transfer& transfer : transfers) {
    const GroupKey key{transfer.source_tile, transfer.tensor, transfer.bytes};
    const auto [found, inserted] = group_of.try_emplace(key, groups.size());
    if (inserted) {
      groups.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {transfer.destination_tile}});
    } else {
      groups[found->second].destinations.push_back(transfer.destination_tile);
    }
  }
  for (PendingGroup& group : groups) {
    std::ranges::sort(group.destinations);
    const auto repeats = std::ranges::unique(group.destinations);
    group.destinations.erase(repeats.begin(), repeats.end());
  }
  return groups;
}

namespace {

// Ordered so that the group to colour next is the greatest: higher saturation, then higher
// degree, then the smaller source tile, then the smaller tensor, then the higher group index.
using ColoringKey = std::tuple<std::uint32_t, std::uint32_t, std::uint16_t, std::uint64_t, std::uint32_t>;

ColoringKey coloring_key(const PendingGroup& group, std::uint32_t saturation, std::uint32_t degree,
                         std::uint32_t index) {
  return {saturation, degree, static_cast<std::uint16_t>(std::numeric_limits<std::uint16_t>::max() - group.source),
          std::numeric_limits<std::uint64_t>::max() - group.tensor.value, index};
}

// Groups that touch exactly the same tiles. Two groups conflict when they share a tile, so the
// groups on one tile form a clique and twins have the same neighbours (each other included):
// they always share saturation and degree, and only the source, tensor and index order them.
struct TwinClass {
  std::vector<std::uint16_t> tiles;     // ascending
  std::vector<std::uint32_t> members;   // best first: smaller source, smaller tensor, higher index
  std::size_t next = 0;                 // members before it are coloured
  std::uint32_t degree = 0;             // neighbours of each member
  std::set<std::uint32_t> seen;         // colours of coloured neighbours
  std::uint32_t smallest_unseen = 0;

  [[nodiscard]] bool done() const { return next == members.size(); }
};

std::vector<std::uint16_t> touched_tiles(const PendingGroup& group) {
  std::vector<std::uint16_t> tiles = group.destinations;
  tiles.push_back(group.source);
  std::ranges::sort(tiles);
  const auto repeats = std::ranges::unique(tiles);
  tiles.erase(repeats.begin(), repeats.end());
  return tiles;
}

}  // namespace

Result<std::vector<std::uint32_t>> color_groups(const std::vector<PendingGroup>& groups) {
  // Saturation-first greedy colouring over the implicit conflict graph: one clique per tile
  // instead of an adjacency list per group, whose size grows with the square of the groups
  // that share a tile. Twins are kept together so that colouring one of them updates their
  // class once, not every twin.
  const auto count = static_cast<std::uint32_t>(groups.size());
  std::vector<TwinClass> classes;
  std::vector<std::uint32_t> class_of(count);
  {
    std::map<std::vector<std::uint16_t>, std::uint32_t> by_tiles;
    for (std::uint32_t g = 0; g < count; ++g) {
      std::vector<std::uint16_t> tiles = touched_tiles(groups[g]);
      const auto [found, inserted] = by_tiles.try_emplace(tiles, static_cast<std::uint32_t>(classes.size()));
      if (inserted) classes.push_back(TwinClass{std::move(tiles), {}, 0, 0, {}, 0});
      class_of[g] = found->second;
      classes[found->second].members.push_back(g);
    }
  }
  std::unordered_map<std::uint16_t, std::vector<std::uint32_t>> classes_on_tile;
  for (std::uint32_t c = 0; c < classes.size(); ++c) {
    std::ranges::sort(classes[c].members, [&](std::uint32_t a, std::uint32_t b) {
      return std::tuple(groups[a].source, groups[a].tensor.value, b) <
             std::tuple(groups[b].source, groups[b].tensor.value, a);
    });
    for (std::uint16_t tile : classes[c].tiles) classes_on_tile[tile].push_back(c);
  }

  // Calls `visit(class)` once for every class sharing a tile with class `c`, itself included.
  std::vector<std::uint32_t> stamp(classes.size(), std::numeric_limits<std::uint32_t>::max());
  std::uint32_t visit_round = 0;
  const auto for_each_neighbour_class = [&](std::uint32_t c, auto&& visit) {
    ++visit_round;
    for (std::uint16_t tile : classes[c].tiles) {
      for (std::uint32_t other : classes_on_tile[tile]) {
        if (stamp[other] == visit_round) continue;
        stamp[other] = visit_round;
        visit(other);
      }
    }
  };
  for (std::uint32_t c = 0; c < classes.size(); ++c) {
    std::uint64_t neighbourhood = 0;
    for_each_neighbour_class(c, [&](std::uint32_t other) { neighbourhood += classes[other].members.size(); });
    classes[c].degree = static_cast<std::uint32_t>(neighbourhood - 1);
  }

  const auto key_of = [&](std::uint32_t c) {
    const TwinClass& twin = classes[c];
    const std::uint32_t best = twin.members[twin.next];
    return coloring_key(groups[best], static_cast<std::uint32_t>(twin.seen.size()), twin.degree, best);
  };
  std::set<ColoringKey> uncolored;
  for (std::uint32_t c = 0; c < classes.size(); ++c) uncolored.insert(key_of(c));

  std::vector<std::optional<std::uint32_t>> colors(count);
  for (std::uint32_t step = 0; step < count; ++step) {
    if (uncolored.empty()) return graph_error("exchange coloring failed");
    const std::uint32_t chosen = std::get<4>(*uncolored.rbegin());
    uncolored.erase(std::prev(uncolored.end()));
    const std::uint32_t home = class_of[chosen];
    TwinClass& twin = classes[home];
    while (twin.seen.contains(twin.smallest_unseen)) ++twin.smallest_unseen;
    const std::uint32_t color = twin.smallest_unseen;
    if (color == std::numeric_limits<std::uint32_t>::max()) return graph_error("exchange color overflow");
    colors[chosen] = color;
    ++twin.next;
    for_each_neighbour_class(home, [&](std::uint32_t other) {
      TwinClass& neighbour = classes[other];
      if (neighbour.done() || neighbour.seen.contains(color)) return;
      if (other != home) uncolored.erase(key_of(other));
      neighbour.seen.insert(color);
      if (other != home) uncolored.insert(key_of(other));
    });
    if (!twin.done()) uncolored.insert(key_of(home));
  }
  std::vector<std::uint32_t> result;
  result.reserve(count);
  for (const auto& color : colors) {
    if (!color) return graph_error("uncolored exchange group");
    result.push_back(*color);
  }
  return result;
}

std::vector<std::vector<std::uint32_t>> color_classes(const std::vector<std::uint32_t>& colors) {
  std::vector<std::vector<std::uint32_t>> classes;
  if (!colors.empty()) classes.resize(static_cast<std::size_t>(*std::ranges::max_element(colors)) + 1);
  for (std::uint32_t i = 0; i < colors.size(); ++i) classes[colors[i]].push_back(i);
  return classes;
}

namespace {

// A source holds its tensor when it has it at home, held a staged copy when the phase began,
// or received it in an earlier slot of the phase.
bool source_holds(const AllocationIndex& index, const TensorTileSet& staged, const TensorTileSet& received,
                  const PendingGroup& group) {
  return received.contains(TensorTile{group.tensor, group.source}) ||
         index.location_available(staged, group.tensor, group.source);
}

std::string blocked_sources_text(std::uint64_t phase, const std::vector<PendingGroup>& groups,
                                 const std::vector<std::vector<std::uint32_t>>& classes,
                                 const std::vector<bool>& scheduled, const AllocationIndex& index,
                                 const TensorTileSet& staged, const TensorTileSet& received) {
  std::string text = "exchange phase " + std::to_string(phase) + " staging dependencies contain a cycle or missing source: ";
  bool first = true;
  for (std::size_t c = 0; c < classes.size(); ++c) {
    if (scheduled[c]) continue;
    for (std::uint32_t g : classes[c]) {
      const PendingGroup& group = groups[g];
      if (source_holds(index, staged, received, group)) continue;
      text += (first ? "" : ", ") + std::string("tensor ") + std::to_string(group.tensor.value) + " on tile " +
              std::to_string(group.source);
      first = false;
    }
  }
  return text;
}

}  // namespace

Result<std::vector<std::vector<PendingGroup>>> order_slots(std::uint64_t phase, const std::vector<PendingGroup>& groups,
                                                           const std::vector<std::vector<std::uint32_t>>& classes,
                                                           const AllocationIndex& index,
                                                           const TensorTileSet& available_staging) {
  // Availability only grows, so instead of rescanning every remaining class after each slot,
  // each class counts its groups whose source lacks the tensor, and each missing pair lists the
  // classes waiting for it; the lowest class whose count reaches 0 is the next slot.
  TensorTileSet received;  // pairs delivered by the slots ordered so far
  std::vector<std::uint32_t> blocked(classes.size(), 0);
  std::unordered_map<TensorTile, std::vector<std::uint32_t>> waiting;
  std::set<std::uint32_t> ready;
  for (std::uint32_t c = 0; c < classes.size(); ++c) {
    for (std::uint32_t g : classes[c]) {
      const PendingGroup& group = groups[g];
      if (source_holds(index, available_staging, received, group)) continue;
      ++blocked[c];
      waiting[TensorTile{group.tensor, group.source}].push_back(c);
    }
    if (blocked[c] == 0) ready.insert(c);
  }

  std::vector<std::vector<PendingGroup>> slots;
  slots.reserve(classes.size());
  std::vector<bool> scheduled(classes.size(), false);
  while (slots.size() < classes.size()) {
    if (ready.empty()) {
      return graph_error(blocked_sources_text(phase, groups, classes, scheduled, index, available_staging, received));
    }
    const std::uint32_t next = *ready.begin();
    ready.erase(ready.begin());
    scheduled[next] = true;
    std::vector<PendingGroup>& slot = slots.emplace_back();
    for (std::uint32_t g : classes[next]) {
      const PendingGroup& group = groups[g];
      slot.push_back(group);
      for (std::uint16_t destination : group.destinations) {
        const TensorTile pair{group.tensor, destination};
        if (available_staging.contains(pair) || !received.insert(pair).second) continue;
        const auto woken = waiting.find(pair);
        if (woken == waiting.end()) continue;
        for (std::uint32_t c : woken->second) {
          if (--blocked[c] == 0) ready.insert(c);
        }
        waiting.erase(woken);
      }
    }
  }
  return slots;
}

Result<PhaseSlots> plan_exchange_slots(std::uint64_t phase, const std::vector<Transfer>& transfers,
                                       const AllocationIndex& index, const TensorTileSet& available_staging) {
  OVU_TRY(validate_transfers(transfers));
  const std::vector<PendingGroup> groups = group_transfers(transfers);
  OVU_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> colors, color_groups(groups));
  const auto classes = color_classes(colors);
  OVU_ASSIGN_OR_RETURN(auto slots, order_slots(phase, groups, classes, index, available_staging));
  return PhaseSlots{std::move(slots)};
}

StagingAvailability::StagingAvailability(const Schedule& schedule)
    : additions_(schedule.phases.size() + 1), removals_(schedule.phases.size() + 1) {
  const std::uint64_t phase_count = schedule.phases.size();
  for (const Allocation& allocation : schedule.allocations) {
    const auto staged_in = allocation.kind.staging_phase();
    if (!staged_in) continue;
    // A staged copy can serve as a source from the phase after the exchange that wrote it.
    const std::uint64_t available_from = *staged_in == std::numeric_limits<std::uint64_t>::max() ? *staged_in
                                                                                                 : *staged_in + 1;
    const std::uint64_t start = std::max(allocation.live_from, available_from);
    if (start >= allocation.live_until || start >= phase_count) continue;
    const TensorTile pair{allocation.tensor, allocation.tile};
    additions_[start].push_back(pair);
    if (allocation.live_until < phase_count + 1) removals_[allocation.live_until].push_back(pair);
  }
}

Status StagingAvailability::advance_to(std::uint64_t phase) {
  if (phase >= additions_.size()) return {};
  for (const TensorTile& pair : removals_[phase]) {
    const auto found = counts_.find(pair);
    if (found == counts_.end()) return graph_error("staging lifetime removal underflow");
    if (--found->second == 0) {
      counts_.erase(found);
      available_.erase(pair);
    }
  }
  for (const TensorTile& pair : additions_[phase]) {
    ++counts_[pair];
    available_.insert(pair);
  }
  return {};
}

}  // namespace ovu::lowering
