/*
 * Simulates one exchange epoch on a Card. It decodes each participating tile's exchange program
 * and pairs every receive with the send that arrives at its listen cycle. It then checks that a
 * tile's overlapping sends and receives run in a consistent order, moves the bytes, and reports
 * the epoch's length, delivered bytes and busiest tile. run calls these steps of EpochExecution in
 * order and stops at the first error. Sends snapshot their source bytes when they fire, so a
 * receive copies the data as it stood at that moment.
 */
#include "exchange_execution.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <span>
#include <string>

#include <fmt/format.h>

#include "ovu/verify/decode.hpp"

namespace ovu::sim::detail {

// logical has an entry for every 16-bit physical id, so any id indexes it directly; ids no logical
// tile maps to stay NO_TILE.
TileMap::TileMap(const exchange::Topology& topology)
    : physical(topology.logical_to_physical), logical(0x10000, NO_TILE) {
  for (std::uint32_t t = 0; t < physical.size(); ++t) logical[physical[t]] = t;
}

namespace {

struct Send {
  std::uint16_t tile = 0;
  DecodedSend decoded;
  std::size_t payload = 0;  // offset of its snapshot in the epoch's payload buffer
  // Set by fire once the bytes are snapshotted; receives of this send wait until then.
  bool fired = false;
  // Set by match when some receive takes this send.
  bool reached = false;
};

struct Receive {
  std::uint16_t tile = 0;
  DecodedReceive decoded;
  std::size_t send = 0;  // index of the send whose words it takes
};

// One step of a tile's timeline: a send fires at its cycle, a receive listens at its cycle.
struct Event {
  std::uint64_t cycle = 0;
  bool receive = false;
  // Index into sends_ or receives_, chosen by receive.
  std::size_t index = 0;
};

class EpochExecution {
 public:
  // Only references are kept, so the card, tile map and rows must outlive the execution.
  EpochExecution(Card& card, const TileMap& tiles, const EpochRows& rows) : card_(card), map_(tiles), rows_(rows) {}

  Result<EpochOutcome> run() {
    OVU_TRY(decode());
    OVU_TRY(match());
    OVU_TRY(check_relays());
    OVU_TRY(execute());
    return outcome();
  }

 private:
  // Builds an Exchange error naming the phase, epoch, cycle, tile and instruction word.
  SimError error(std::uint64_t cycle, std::uint16_t tile, std::size_t word, const std::string& what) const {
    return SimError{SimErrorKind::Exchange,
                    fmt::format("phase {}, epoch {}, cycle {}, tile {}, word {}: {}", rows_.phase, rows_.epoch, cycle,
                                tile, word, what),
                    rows_.phase, tile};
  }

  Status decode() {
    for (const auto& [tile, words] : rows_.programs) {
      // A tile past the topology's logical tiles has no physical id to look up.
      if (tile >= map_.physical.size()) {
        return std::unexpected(error(0, tile, 0, "the tile is not on the card's topology"));
      }
      auto program = decode_exchange_program(words, receiver_phase_of(map_.physical[tile]));
      if (!program) return std::unexpected(error(0, tile, program.error().word, program.error().message));
      // The epoch lasts as long as its longest program.
      cycles_ = std::max(cycles_, program->cycles);
      // Each tile's sends occupy one contiguous range of sends_, recorded for match. match
      // binary-searches that range by cycle, so the decoder's sends must come in ascending cycle
      // order.
      const std::size_t first_send = sends_.size();
      for (const DecodedSend& s : program->sends) sends_.push_back(Send{tile, s, 0, false, false});
      sends_by_tile_.emplace(tile, std::pair(first_send, sends_.size()));
      for (DecodedReceive& r : program->receives) {
        // A receive the decoder flagged as inconsistent fails the epoch before any matching.
        if (!r.inconsistency.empty()) return std::unexpected(error(r.listen_cycle, tile, r.word, r.inconsistency));
        receives_.push_back(Receive{tile, std::move(r), 0});
      }
    }
    return {};
  }

  // Each receive takes the send of its source whose first word reaches this tile's multiplexer
  // at the listen cycle; every send must reach somebody.
  Status match() {
    for (Receive& r : receives_) {
      const DecodedReceive& d = r.decoded;
      // Maps the physical source back to a logical tile; an id past the table counts as no tile.
      const std::uint32_t source =
          d.source_physical < map_.logical.size() ? map_.logical[d.source_physical] : TileMap::NO_TILE;
      if (source == TileMap::NO_TILE) {
        return std::unexpected(error(d.listen_cycle, r.tile, d.word,
                                     fmt::format("receive listens to physical tile {}, which runs no tile",
                                                 d.source_physical)));
      }
      // Listen cycle minus flight time gives the cycle at which the matching send must fire. For
      // example, listen 40 with a 7-cycle flight looks for a send at cycle 33; a negative result
      // matches nothing.
      const std::int64_t flight = exchange::time_to_mux(d.source_physical, map_.physical[r.tile]);
      const std::int64_t fired = static_cast<std::int64_t>(d.listen_cycle) - flight;
      const auto range = sends_by_tile_.find(static_cast<std::uint16_t>(source));
      std::size_t found = sends_.size();
      if (range != sends_by_tile_.end() && fired >= 0) {
        const auto first = sends_.begin() + static_cast<std::ptrdiff_t>(range->second.first);
        const auto last = sends_.begin() + static_cast<std::ptrdiff_t>(range->second.second);
        // Finds the source's first send at or after that cycle; it is accepted below only if its
        // cycle is exact.
        const auto at = std::lower_bound(first, last, static_cast<std::uint64_t>(fired),
                                         [](const Send& s, std::uint64_t c) { return s.decoded.cycle < c; });
        if (at != last && at->decoded.cycle == static_cast<std::uint64_t>(fired)) {
          found = static_cast<std::size_t>(at - sends_.begin());
        }
      }
      if (found == sends_.size()) {
        return std::unexpected(error(d.listen_cycle, r.tile, d.word,
                                     fmt::format("receive of {} words from tile {}: nothing arrives", d.count, source)));
      }
      // Word counts must agree exactly. Several receives, one per listening tile, may take the
      // same send.
      if (sends_[found].decoded.count != d.count) {
        return std::unexpected(error(d.listen_cycle, r.tile, d.word,
                                     fmt::format("receive of {} words from tile {}, which sends {} words at cycle {}",
                                                 d.count, source, sends_[found].decoded.count,
                                                 sends_[found].decoded.cycle)));
      }
      sends_[found].reached = true;
      r.send = found;
    }
    // Runs after all receives are matched, so a send fails only when no receive of the epoch chose
    // it.
    for (const Send& s : sends_) {
      if (!s.reached) {
        return std::unexpected(error(s.decoded.cycle, s.tile, s.decoded.word,
                                     fmt::format("send of {} words reaches no listening tile", s.decoded.count)));
      }
    }
    return {};
  }

  // A tile's timeline runs its events in cycle order, a send before a receive of the same cycle.
  // When a send and a receive of one tile touch the same bytes while both are under way, word
  // by word one of them comes first; that must be the order the timeline runs them in.
  Status check_relays() {
    build_timelines();
    for (auto& [tile, events] : timelines_) {
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].receive) continue;
        const DecodedSend& s = sends_[events[i].index].decoded;
        for (std::size_t j = 0; j < events.size(); ++j) {
          if (!events[j].receive) continue;
          const DecodedReceive& r = receives_[events[j].index].decoded;
          // Half-open cycle ranges, one word per cycle: [listen, listen + count) and [cycle, cycle
          // + count).
          const bool times_overlap = r.listen_cycle < s.cycle + s.count && s.cycle < r.listen_cycle + r.count;
          // Byte ranges of count 4-byte words each.
          const bool bytes_overlap = r.address < s.address + 4ULL * s.count && s.address < r.address + 4ULL * r.count;
          if (!times_overlap || !bytes_overlap) continue;
          // Byte x is written at listen + (x - receive address) / 4 and read at cycle + (x - send
          // address) / 4: the same difference for every shared byte.
          const bool written_first = 4 * r.listen_cycle + s.address < 4 * s.cycle + r.address;
          // j < i means the receive's event comes first in the sorted timeline; that must agree
          // with which side touches the bytes first.
          if (written_first != (j < i)) {
            return std::unexpected(error(s.cycle, tile, s.word,
                                         fmt::format("send of {} words at 0x{:x} reads bytes that the receive of word "
                                                     "{} writes while the send runs",
                                                     s.count, s.address, r.word)));
          }
        }
      }
    }
    return {};
  }

  // Sorted by cycle, with a send (receive false) before a receive of the same cycle. stable_sort
  // keeps the insertion order among equal keys.
  void build_timelines() {
    for (std::size_t i = 0; i < sends_.size(); ++i) {
      timelines_[sends_[i].tile].push_back(Event{sends_[i].decoded.cycle, false, i});
    }
    for (std::size_t i = 0; i < receives_.size(); ++i) {
      timelines_[receives_[i].tile].push_back(Event{receives_[i].decoded.listen_cycle, true, i});
    }
    for (auto& [tile, events] : timelines_) {
      std::ranges::stable_sort(events, [](const Event& a, const Event& b) {
        return std::tie(a.cycle, a.receive) < std::tie(b.cycle, b.receive);
      });
    }
  }

  // Runs every timeline; a receive whose send has not fired yet waits for it.
  Status execute() {
    // Every tile with events starts out ready; a tile that blocks is queued again when the send it
    // waits on fires.
    std::deque<std::uint16_t> ready;
    std::map<std::uint16_t, std::size_t> cursor;
    for (const auto& [tile, events] : timelines_) {
      ready.push_back(tile);
      cursor[tile] = 0;
    }
    std::map<std::size_t, std::vector<std::uint16_t>> waiting;  // send index -> tiles waiting on it
    while (!ready.empty()) {
      const std::uint16_t tile = ready.front();
      ready.pop_front();
      const std::vector<Event>& events = timelines_[tile];
      // The reference keeps the cursor across a tile's runs, so a woken tile resumes at the
      // receive that blocked it.
      std::size_t& next = cursor[tile];
      for (; next < events.size(); ++next) {
        const Event& e = events[next];
        if (!e.receive) {
          // Firing snapshots the source bytes now, after every earlier receive on this tile has
          // landed, which is how a later send relays data received earlier in the epoch.
          OVU_TRY(fire(e.index));
          if (auto woken = waiting.find(e.index); woken != waiting.end()) {
            for (std::uint16_t t : woken->second) ready.push_back(t);
            waiting.erase(woken);
          }
          continue;
        }
        const Receive& r = receives_[e.index];
        if (!sends_[r.send].fired) {
          waiting[r.send].push_back(tile);
          // break leaves next at this receive, and the tile stays out of ready until that send
          // fires.
          break;
        }
        OVU_TRY(land(r));
      }
    }
    // A tile whose cursor did not reach the end is part of a cycle of tiles waiting on one
    // another; the lowest such tile id is reported.
    for (const auto& [tile, events] : timelines_) {
      if (cursor[tile] < events.size()) {
        const Receive& r = receives_[events[cursor[tile]].index];
        return std::unexpected(error(r.decoded.listen_cycle, tile, r.decoded.word,
                                     "receive waits for a send that itself waits on this tile's data"));
      }
    }
    return {};
  }

  Status fire(std::size_t index) {
    Send& s = sends_[index];
    const std::uint64_t bytes = 4ULL * s.decoded.count;
    // as_const selects the const span overload, so the source is only viewed.
    auto source = std::as_const(card_).span(s.tile, s.decoded.address, bytes);
    if (!source) {
      return std::unexpected(error(s.decoded.cycle, s.tile, s.decoded.word,
                                   fmt::format("send of {} words at 0x{:x} runs outside tile SRAM", s.decoded.count,
                                               s.decoded.address)));
    }
    // Records the offset where the snapshot starts. payload_ may reallocate as later sends append,
    // so land reads through this offset, not through a pointer.
    s.payload = payload_.size();
    payload_.insert(payload_.end(), source->begin(), source->end());
    s.fired = true;
    // moved_ counts the bytes each tile sends and receives, for choosing the busiest tile.
    moved_[s.tile] += bytes;
    return {};
  }

  Status land(const Receive& r) {
    const Send& s = sends_[r.send];
    const std::uint64_t bytes = 4ULL * r.decoded.count;
    auto target = card_.span(r.tile, r.decoded.address, bytes);
    if (!target) {
      return std::unexpected(error(r.decoded.listen_cycle, r.tile, r.decoded.word,
                                   fmt::format("receive of {} words at 0x{:x} runs outside tile SRAM", r.decoded.count,
                                               r.decoded.address)));
    }
    // Copies from the snapshot, not the sender's SRAM, so the sender's later writes do not reach
    // this receiver. The count check in match ensures the snapshot holds this many bytes.
    std::memcpy(target->data(), payload_.data() + s.payload, bytes);
    // Counted once per receive, so a send taken by three receivers adds its bytes three times.
    delivered_ += bytes;
    moved_[r.tile] += bytes;
    return {};
  }

  EpochOutcome outcome() const {
    EpochOutcome o{cycles_, delivered_, 0};
    std::uint64_t most = 0;
    for (const auto& [tile, bytes] : moved_) {
      // Strictly greater, and moved_ is ordered by tile, so a tie keeps the lowest tile.
      if (bytes > most) {
        most = bytes;
        o.busiest_tile = tile;
      }
    }
    // With no bytes moved, the first participating tile is reported; with no programs at all, tile
    // 0 stays.
    if (most == 0 && !rows_.programs.empty()) o.busiest_tile = rows_.programs.front().first;
    return o;
  }

  Card& card_;
  const TileMap& map_;
  const EpochRows& rows_;
  std::vector<Send> sends_;
  std::map<std::uint16_t, std::pair<std::size_t, std::size_t>> sends_by_tile_;  // [first, last) in sends_
  std::vector<Receive> receives_;
  std::map<std::uint16_t, std::vector<Event>> timelines_;
  // Every fired send's snapshot, concatenated, each located by its Send::payload offset.
  std::vector<std::byte> payload_;
  std::map<std::uint16_t, std::uint64_t> moved_;
  std::uint64_t cycles_ = 0;
  std::uint64_t delivered_ = 0;
};

}  // namespace

// Each call builds a fresh execution, so no state carries over from one epoch to the next.
Result<EpochOutcome> execute_epoch(Card& card, const TileMap& tiles, const EpochRows& rows) {
  return EpochExecution(card, tiles, rows).run();
}

}  // namespace ovu::sim::detail
