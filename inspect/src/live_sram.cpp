#include "ovu/inspect/live_sram.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ovu/debug.hpp"

namespace ovu::inspect {

namespace {

// Length of the union of byte ranges added and removed one at a time: a segment tree over the
// tile's distinct range ends, each node counting the ranges that cover it whole. Updating is
// logarithmic and the covered length is read at the root, so a tile with many allocations and
// many lifetimes costs O(n log n) instead of a rescan per phase.
class CoverTree {
 public:
  explicit CoverTree(std::vector<std::uint64_t> points) : points_(std::move(points)) {
    const std::size_t leaves = points_.size() > 1 ? points_.size() - 1 : 0;
    count_.assign(4 * std::max<std::size_t>(leaves, 1), 0);
    covered_.assign(count_.size(), 0);
  }

  void update(std::uint64_t begin, std::uint64_t end, int delta) {
    if (begin >= end) return;
    const auto first = static_cast<std::size_t>(std::lower_bound(points_.begin(), points_.end(), begin) - points_.begin());
    const auto last = static_cast<std::size_t>(std::lower_bound(points_.begin(), points_.end(), end) - points_.begin());
    update(1, 0, points_.size() - 1, first, last, delta);
  }

  [[nodiscard]] std::uint64_t covered() const { return points_.size() > 1 ? covered_[1] : 0; }

 private:
  // Node `node` spans the elementary ranges [lo, hi) between points; [first, last) is the update.
  void update(std::size_t node, std::size_t lo, std::size_t hi, std::size_t first, std::size_t last, int delta) {
    if (last <= lo || hi <= first) return;
    if (first <= lo && hi <= last) {
      count_[node] += delta;
    } else {
      const std::size_t mid = lo + (hi - lo) / 2;
      update(2 * node, lo, mid, first, last, delta);
      update(2 * node + 1, mid, hi, first, last, delta);
    }
    if (count_[node] > 0) {
      covered_[node] = points_[hi] - points_[lo];
    } else if (hi - lo == 1) {
      covered_[node] = 0;
    } else {
      covered_[node] = covered_[2 * node] + covered_[2 * node + 1];
    }
  }

  std::vector<std::uint64_t> points_;
  std::vector<int> count_;
  std::vector<std::uint64_t> covered_;
};

struct LiveEvent {
  std::uint64_t phase = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  int delta = 0;
};

TileLiveSram sweep_tile(std::vector<LiveEvent> events, std::uint64_t phase_count) {
  TileLiveSram result;
  if (phase_count == 0) return result;
  std::vector<std::uint64_t> points;
  points.reserve(events.size() * 2);
  for (const LiveEvent& e : events) {
    points.push_back(e.begin);
    points.push_back(e.end);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  CoverTree tree(std::move(points));

  // Removals and additions at one phase apply together; the order within a phase does not
  // change the union once all of them are applied.
  std::stable_sort(events.begin(), events.end(),
                   [](const LiveEvent& a, const LiveEvent& b) { return a.phase < b.phase; });
  result.changes.push_back(LiveSramChange{0, 0});
  std::size_t i = 0;
  while (i < events.size()) {
    const std::uint64_t phase = events[i].phase;
    for (; i < events.size() && events[i].phase == phase; ++i) tree.update(events[i].begin, events[i].end, events[i].delta);
    const std::uint64_t bytes = tree.covered();
    if (phase == 0) {
      result.changes.front().bytes = bytes;
    } else if (bytes != result.changes.back().bytes) {
      result.changes.push_back(LiveSramChange{phase, bytes});
    }
    result.peak_bytes = std::max(result.peak_bytes, bytes);
  }
  return result;
}

}  // namespace

Result<std::vector<TileLiveSram>> live_sram(const Schedule& schedule) {
  const std::uint64_t phase_count = schedule.phases.size();
  std::vector<std::vector<LiveEvent>> events(schedule.tile_count);
  for (std::size_t index = 0; index < schedule.allocations.size(); ++index) {
    const Allocation& a = schedule.allocations[index];
    if (a.tile >= schedule.tile_count) {
      return std::unexpected(CompileError::graph(fmt::format("allocation {} is on tile {}, beyond the schedule's {} tiles",
                                                             index, a.tile, schedule.tile_count)));
    }
    // Live in no phase of this schedule: before-start data or an empty lifetime.
    if (a.live_from >= a.live_until || a.live_from >= phase_count || a.size == 0) continue;
    const std::uint64_t begin = a.address;
    const std::uint64_t end = begin + a.size;  // 64-bit: a region may end past the 32-bit address space
    events[a.tile].push_back(LiveEvent{a.live_from, begin, end, +1});
    if (a.live_until < phase_count) events[a.tile].push_back(LiveEvent{a.live_until, begin, end, -1});
  }
  std::vector<TileLiveSram> tiles;
  tiles.reserve(schedule.tile_count);
  for (auto& tile_events : events) tiles.push_back(sweep_tile(std::move(tile_events), phase_count));
  return tiles;
}

PeakLiveSram peak_live_sram(const std::vector<TileLiveSram>& tiles) {
  PeakLiveSram peak;
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    if (tiles[tile].peak_bytes > peak.bytes) peak = {static_cast<std::uint16_t>(tile), tiles[tile].peak_bytes};
  }
  return peak;
}

std::ostream& operator<<(std::ostream& os, const LiveSramChange& value) {
  return debug::Record(os, "LiveSramChange").field("phase", value.phase).field("bytes", value.bytes).finish();
}

std::ostream& operator<<(std::ostream& os, const TileLiveSram& value) {
  return debug::Record(os, "TileLiveSram").field("changes", value.changes).field("peak_bytes", value.peak_bytes).finish();
}

}  // namespace ovu::inspect
