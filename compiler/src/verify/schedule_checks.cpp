// verify(Schedule): bounds first; then, on a schedule whose tiles are all in range, one walk over
// the phases that resolves every operand by the lowering's address rules and records each
// allocation's actual use, followed by the liveness check and a per-tile sweep for clobbering.
#include <algorithm>
#include <limits>
#include <map>
#include <memory_resource>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "ovu/exchange/plan.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/memory/tile_map.hpp"
#include "verify_internal.hpp"

namespace ovu {

namespace verify_detail {

std::string phase_text(std::uint64_t phase) { return phase == RESIDENT ? "resident" : std::to_string(phase); }

void TileRegions::build() const {
  start_.assign(std::size_t{tile_count_} + 1, 0);
  for (const Allocation& a : allocations_) {
    if (a.tile < tile_count_ && !is_binding(a)) ++start_[a.tile + 1];
  }
  for (std::size_t t = 0; t < tile_count_; ++t) start_[t + 1] += start_[t];
  members_.resize(start_.back());
  std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
  for (std::uint32_t i = 0; i < allocations_.size(); ++i) {
    const Allocation& a = allocations_[i];
    if (a.tile < tile_count_ && !is_binding(a)) members_[next[a.tile]++] = i;
  }
  built_ = true;
}

std::span<const std::uint32_t> TileRegions::on_tile(std::uint16_t tile) const {
  if (!built_) build();
  if (tile >= tile_count_) return {};
  return std::span<const std::uint32_t>(members_).subspan(start_[tile], start_[tile + 1] - start_[tile]);
}

const Allocation* TileRegions::live_container(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                                              std::uint64_t phase) const {
  if (!built_) build();
  if (tile >= tile_count_) return nullptr;
  const std::uint64_t end = static_cast<std::uint64_t>(address) + size;
  for (std::uint32_t k = start_[tile]; k < start_[tile + 1]; ++k) {
    const Allocation& candidate = allocations_[members_[k]];
    if (candidate.address > address || static_cast<std::uint64_t>(candidate.address) + candidate.size < end) continue;
    if (candidate.live_from <= phase && phase < candidate.live_until) return &candidate;
  }
  return nullptr;
}

}  // namespace verify_detail

namespace {

constexpr std::uint32_t STAGING_GRANULE = 16;

using verify_detail::is_binding;
using verify_detail::ResolvedOperands;
using verify_detail::phase_text;

constexpr std::uint64_t SRAM_LIMIT = OVU21_MAX_DATA_LIMIT;
// The lowest address any producer counts its peak from: the start of the exchange window.
constexpr std::uint64_t PEAK_BASE = EXCHANGE_WINDOW_BASE;
// Regions sharing bytes with one new region that the clobber check lists one by one.
constexpr std::uint64_t MAX_LISTED_OVERLAPS = 4;
// Overlapping pairs of a tile after which its clobber check stops: this many per region, and
// never fewer than OVERLAP_PAIRS_FLOOR (so small tiles report every region).
constexpr std::uint64_t OVERLAP_PAIRS_PER_REGION = 4;
constexpr std::uint64_t OVERLAP_PAIRS_FLOOR = std::uint64_t{1} << 22;

std::uint64_t end_of(const Allocation& a) { return static_cast<std::uint64_t>(a.address) + a.size; }

std::string region_text(const Allocation& a) {
  return fmt::format("[0x{:x}, 0x{:x})", a.address, end_of(a));
}

std::string lifetime_text(std::uint64_t from, std::uint64_t until) {
  return fmt::format("[{}, {})", from, phase_text(until));
}

// What one phase does with an allocation.
enum class UseKind : std::uint8_t {
  Write,        // a compute output or a received transfer
  Read,         // a compute input from home, or a transfer source
  StagingRead,  // a compute input from a staged copy, allowed at the phase its lifetime ends
};

// The phases a schedule may have for the walk, which counts them in 32 bits; a schedule that
// long would hold a hundred gigabytes of phase records.
constexpr std::uint64_t MAX_WALKED_PHASES = 0xFFFFFFFFU;

// The actual use of one allocation, accumulated over the phases in program order.
// 24 bytes, phases in 32 bits and the flags packed together: the walk keeps one per allocation,
// about a million on a whole card, in memory touched for the first time.
struct Use {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t last_strict = 0;   // latest use that must lie before live_until, when has_strict
  std::uint32_t last_staging = 0;  // latest staged read, allowed up to live_until, when has_staging
  // The exchange phase (counted from 1 among the exchange phases walked) in which a transfer last
  // filled this staging buffer; 0 before any. It tells a second delivery of the same buffer in one
  // phase, and whether a relay's buffer is filled in its phase, without a set per phase.
  std::uint32_t received_in = 0;
  bool used = false;
  bool first_is_write = false;
  bool has_strict = false;
  bool has_staging = false;
};

class ScheduleVerifier {
 public:
  ScheduleVerifier(const Schedule& schedule, const verify_detail::ResolvedOperands& resolved)
      : schedule_(schedule), resolved_(resolved), regions_(schedule.allocations, schedule.tile_count) {}

  std::vector<Finding> run() {
    check_bounds();
    // Tiles out of range would make every later check echo the same error.
    if (!structure_ok_) return std::move(findings_);
    if (schedule_.phases.size() > MAX_WALKED_PHASES) {
      add(checks::BOUNDS, std::nullopt, std::nullopt, {}, {},
          fmt::format("schedule has {} phases, more than the {} the verifier walks", schedule_.phases.size(),
                      MAX_WALKED_PHASES));
      return std::move(findings_);
    }
    uses_.assign(schedule_.allocations.size(), Use{});
    for (std::uint64_t p = 0; p < schedule_.phases.size(); ++p) {
      const Phase& phase = schedule_.phases[p];
      const std::size_t start = resolved_.phase_start[p];
      if (const auto* exchange = phase.exchange()) {
        walk_exchange(p, exchange->transfers, resolved_.transfers.data() + start);
      } else {
        walk_compute(p, phase.compute()->commands, resolved_.operands.data() + start);
      }
    }
    check_liveness();
    check_clobbering();
    return std::move(findings_);
  }

 private:
  void add(std::string_view check, std::optional<std::uint64_t> phase, std::optional<std::uint16_t> tile,
           std::vector<TensorId> tensors, std::vector<std::uint32_t> addresses, std::string message,
           Severity severity = Severity::Error) {
    findings_.push_back(Finding{std::string(check), severity, phase, tile, std::move(tensors), std::move(addresses),
                                std::move(message)});
  }

  std::uint32_t index_of(const Allocation* a) const {
    return static_cast<std::uint32_t>(a - schedule_.allocations.data());
  }

  // ---- bounds ----

  // The tensor a finding names is put in a list only when there is a finding: this runs for
  // every record of the schedule.
  void tile_in_range(std::uint16_t tile, std::optional<std::uint64_t> phase, TensorId tensor, std::string_view what) {
    if (tile < schedule_.tile_count) return;
    structure_ok_ = false;
    add(checks::BOUNDS, phase, tile, {tensor}, {},
        fmt::format("{} tile {} is not below tile_count {}", what, tile, schedule_.tile_count));
  }

  void check_bounds() {
    for (const Layout& layout : schedule_.layouts) {
      for (std::uint16_t tile : layout.tiles) tile_in_range(tile, std::nullopt, layout.tensor, "layout");
    }
    for (std::uint64_t p = 0; p < schedule_.phases.size(); ++p) {
      const Phase& phase = schedule_.phases[p];
      if (const auto* exchange = phase.exchange()) {
        for (const Transfer& t : exchange->transfers) {
          tile_in_range(t.source_tile, p, t.tensor, "transfer source");
          tile_in_range(t.destination_tile, p, t.tensor, "transfer destination");
        }
      } else {
        for (const KernelCommand& c : phase.compute()->commands) tile_in_range(c.tile, p, c.output, "compute command");
      }
    }
    std::vector<std::uint64_t> highest_end(schedule_.tile_count, 0);
    std::vector<bool> holds(schedule_.tile_count, false);
    std::uint64_t lowest_address = PEAK_BASE;
    for (const Allocation& a : schedule_.allocations) {
      tile_in_range(a.tile, std::nullopt, a.tensor, "allocation");
      if (end_of(a) > std::numeric_limits<std::uint32_t>::max()) {
        structure_ok_ = false;
        add(checks::BOUNDS, std::nullopt, a.tile, {a.tensor}, {a.address},
            fmt::format("allocation of {} bytes at 0x{:x} ends past 32-bit addresses", a.size, a.address));
      } else if (end_of(a) > SRAM_LIMIT) {
        add(checks::BOUNDS, std::nullopt, a.tile, {a.tensor}, {a.address},
            fmt::format("allocation {} ends past tile SRAM at 0x{:x}", region_text(a), SRAM_LIMIT));
      }
      if (a.tile < schedule_.tile_count) {
        highest_end[a.tile] = std::max(highest_end[a.tile], end_of(a));
        holds[a.tile] = true;
      }
      lowest_address = std::min<std::uint64_t>(lowest_address, a.address);
    }
    // Producers count their peak from different bases (the exchange window, a data base); none
    // counts from below the lowest allocated byte, so a peak above that bound is wrong, and a
    // peak for a tile that holds nothing is stale.
    for (const auto& [tile, peak] : schedule_.peak_sram) {
      if (tile >= schedule_.tile_count) {
        add(checks::BOUNDS, std::nullopt, tile, {}, {},
            fmt::format("peak_sram has an entry for tile {}, not below tile_count {}", tile, schedule_.tile_count));
      } else if (!holds[tile]) {
        add(checks::BOUNDS, std::nullopt, tile, {}, {},
            fmt::format("peak_sram records {} bytes for a tile with no allocation", peak));
      } else if (peak > highest_end[tile] - std::min(lowest_address, highest_end[tile])) {
        add(checks::BOUNDS, std::nullopt, tile, {}, {},
            fmt::format("peak_sram records {} bytes but the allocations reach only {} bytes above 0x{:x}", peak,
                        highest_end[tile] - std::min(lowest_address, highest_end[tile]), lowest_address));
      }
    }
  }

  // ---- the walk ----

  void record(const Allocation* a, std::uint64_t p, UseKind kind) {
    const auto phase = static_cast<std::uint32_t>(p);  // below MAX_WALKED_PHASES
    Use& use = uses_[index_of(a)];
    if (!use.used) {
      use.used = true;
      use.first = phase;
      use.first_is_write = kind == UseKind::Write;
    }
    use.last = std::max(use.last, phase);
    const bool staging = kind == UseKind::StagingRead;
    (staging ? use.has_staging : use.has_strict) = true;
    auto& slot = staging ? use.last_staging : use.last_strict;
    slot = std::max(slot, phase);
    if (is_binding(*a)) binding_uses_.push_back({index_of(a), p});
  }

  // The allocation a resolved entry names; the one named PREFETCH_DISTANCE entries ahead starts loading.
  const Allocation* region_at(const std::uint32_t* entries, std::size_t k, std::size_t count) {
    if (k + PREFETCH_DISTANCE < count) verify_detail::prefetch_region(schedule_, entries[k + PREFETCH_DISTANCE]);
    return ResolvedOperands::region(schedule_, entries[k]);
  }

  // `entries`: the phase's resolved transfers, two per transfer (staging, then source).
  void walk_exchange(std::uint64_t p, const std::vector<Transfer>& transfers, const std::uint32_t* entries) {
    // Fits: run() refuses a schedule of more than MAX_WALKED_PHASES phases.
    const auto ordinal = static_cast<std::uint32_t>(++exchange_phases_walked_);
    // Receives first: a relay tile sends what it receives earlier in the same phase.
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const Transfer& t = transfers[i];
      if (t.source_tile == t.destination_tile) {
        add(checks::EXCHANGE, p, t.source_tile, {t.tensor}, {},
            fmt::format("transfer of {} bytes from tile {} to itself", t.bytes, t.source_tile));
      }
      if (t.bytes == 0 || t.bytes % 4 != 0 || t.bytes > MAX_TRANSFER_BYTES) {
        add(checks::EXCHANGE, p, t.destination_tile, {t.tensor}, {},
            fmt::format("transfer of {} bytes from tile {} is not 1 to {} whole words", t.bytes, t.source_tile,
                        exchange::MAX_TRANSFER_WORDS));
      }
      const Allocation* staging = region_at(entries, 2 * i, 2 * transfers.size());
      if (staging == nullptr) {
        add(checks::REACHABILITY, p, t.destination_tile, {t.tensor}, {},
            fmt::format("transfer from tile {}: no staging allocation for exchange phase {} receives it", t.source_tile,
                        p));
        continue;
      }
      // The buffer is the pair's one place for this phase, so filling it twice is one pair
      // delivered twice.
      Use& received = uses_[index_of(staging)];
      if (received.received_in == ordinal) {
        add(checks::EXCHANGE, p, t.destination_tile, {t.tensor}, {},
            fmt::format("tensor {} is delivered to tile {} more than once in this phase (again from tile {})",
                        t.tensor.value, t.destination_tile, t.source_tile));
        continue;
      }
      received.received_in = ordinal;
      // The buffer holds exactly the transfer, or the transfer rounded up to the 16-byte granule in
      // which staging buffers are placed; anything else means the reader expects other bytes.
      if (staging->size < t.bytes || staging->size - t.bytes >= STAGING_GRANULE) {
        add(checks::EXCHANGE, p, t.destination_tile, {t.tensor}, {staging->address},
            fmt::format("transfer of {} bytes from tile {} fills a staging buffer of {} bytes", t.bytes,
                        t.source_tile, staging->size));
      }
      // The receive-buffer word holds the buffer's start as a word index into the receive window.
      if (staging->address % 4 != 0 || staging->address < EXCHANGE_WINDOW_BASE ||
          staging->address >= EXCHANGE_WINDOW_LIMIT) {
        add(checks::EXCHANGE, p, t.destination_tile, {t.tensor}, {staging->address},
            fmt::format("transfer from tile {} lands at 0x{:x}, not a word address in the receive window "
                        "[0x{:x}, 0x{:x})",
                        t.source_tile, staging->address, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT));
      }
      record(staging, p, UseKind::Write);
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const Transfer& t = transfers[i];
      const Allocation* source = region_at(entries, 2 * i + 1, 2 * transfers.size());
      if (source == nullptr) {
        add(checks::REACHABILITY, p, t.source_tile, {t.tensor}, {},
            fmt::format("transfer to tile {}: tile {} holds no allocation to send from", t.destination_tile,
                        t.source_tile));
        continue;
      }
      if (source->kind.staging_phase() == p && uses_[index_of(source)].received_in != ordinal) {
        add(checks::REACHABILITY, p, t.source_tile, {t.tensor}, {source->address},
            fmt::format("transfer to tile {} relays from this phase's staging buffer, which no transfer fills",
                        t.destination_tile));
      }
      // The send word holds the source's start as a word address.
      if (source->address % 4 != 0) {
        add(checks::EXCHANGE, p, t.source_tile, {t.tensor}, {source->address},
            fmt::format("transfer to tile {} sends from 0x{:x}, which is not a multiple of 4", t.destination_tile,
                        source->address));
      }
      if (t.bytes > source->size) {
        add(checks::EXCHANGE, p, t.source_tile, {t.tensor}, {source->address},
            fmt::format("transfer of {} bytes to tile {} reads past its {}-byte source {}", t.bytes,
                        t.destination_tile, source->size, region_text(*source)));
      }
      record(source, p, UseKind::Read);
    }
  }

  // `entries`: the phase's resolved operands, each command's inputs and then its output.
  void walk_compute(std::uint64_t p, const std::vector<KernelCommand>& commands, const std::uint32_t* entries) {
    std::size_t k = 0;
    const std::size_t count = resolved_.phase_end[p] - resolved_.phase_start[p];
    for (const KernelCommand& c : commands) {
      for (TensorId input : c.inputs) {
        const std::uint32_t entry = entries[k];
        const Allocation* read = region_at(entries, k++, count);
        if (read != nullptr) {
          record(read, p, ResolvedOperands::staged(entry) ? UseKind::StagingRead : UseKind::Read);
        } else {
          add(checks::REACHABILITY, p, c.tile, {input}, {},
              fmt::format("command writing tensor {} reads tensor {}, which has neither a live staged copy nor a "
                          "Home allocation on tile {}",
                          c.output.value, input.value, c.tile));
        }
      }
      if (const Allocation* home = region_at(entries, k++, count)) {
        record(home, p, UseKind::Write);
      } else {
        add(checks::REACHABILITY, p, c.tile, {c.output}, {},
            fmt::format("command output tensor {} has no Home allocation on tile {}", c.output.value, c.tile));
      }
    }
  }

  // ---- liveness ----

  void check_liveness() {
    for (std::uint32_t i = 0; i < schedule_.allocations.size(); ++i) {
      const Allocation& a = schedule_.allocations[i];
      const Use& use = uses_[i];
      if (!use.used || is_binding(a)) continue;
      const bool starts_inside = a.live_from <= use.first;
      const bool strict_inside = !use.has_strict || use.last_strict < a.live_until;
      const bool staged_inside = !use.has_staging || use.last_staging <= a.live_until;
      if (starts_inside && strict_inside && staged_inside) continue;
      add(checks::LIVENESS, use.first, a.tile, {a.tensor}, {a.address},
          fmt::format("{} {} is used in phases {} to {}, outside its lifetime {}",
                      a.kind.is_home() ? "Home allocation" : "staging buffer", region_text(a), use.first, use.last,
                      lifetime_text(a.live_from, a.live_until)));
    }
    // An address binding reserves nothing: the bytes it names must lie in an allocation live
    // whenever it is used.
    std::ranges::sort(binding_uses_);
    const auto repeated = std::ranges::unique(binding_uses_);
    binding_uses_.erase(repeated.begin(), repeated.end());
    for (const auto& [index, phase] : binding_uses_) {
      const Allocation& a = schedule_.allocations[index];
      if (regions_.live_container(a.tile, a.address, a.size, phase) != nullptr) continue;
      add(checks::LIVENESS, phase, a.tile, {a.tensor}, {a.address},
          fmt::format("address binding {} (empty lifetime {}) is used in phase {} but lies in no allocation live then",
                      region_text(a), lifetime_text(a.live_from, a.live_until), phase));
    }
  }

  // ---- clobbering ----

  // The phases [from, until) during which an allocation's bytes hold data that matters: from its
  // first write (or from its lifetime start when it is read before any write) to the later of its
  // last use and its recorded end. An appended region may keep live_from 0 though it is first
  // written much later; its first write, not that 0, is when it starts to matter.
  // The region's bytes are copied in: a tile's allocations lie scattered over the schedule's list,
  // and reading them there during the sweep was a cache miss per region.
  struct Span {
    std::uint64_t from = 0;
    std::uint64_t until = 0;
    std::uint32_t index = 0;
    std::uint32_t address = 0;
    std::uint64_t end = 0;  // byte end
  };

  std::optional<Span> span_of(std::uint32_t i) const {
    const Allocation& a = schedule_.allocations[i];
    if (is_binding(a) || a.size == 0) return std::nullopt;
    const Use& use = uses_[i];
    if (!use.used) return Span{a.live_from, a.live_until, i, a.address, end_of(a)};
    const std::uint64_t from = use.first_is_write ? use.first : std::min<std::uint64_t>(a.live_from, use.first);
    const std::uint64_t last_end = std::uint64_t{use.last} + 1;
    return Span{from, std::max(last_end, a.live_until), i, a.address, end_of(a)};
  }

  // One tile's spans at a time, gathered from the tile's allocations (their records loaded a few
  // ahead, as they lie scattered over the list) into one list reused from tile to tile: spans of
  // the whole card at once were tens of megabytes of memory touched for the first time.
  void check_clobbering() {
    std::vector<Span> spans;
    for (std::uint16_t tile = 0; tile < schedule_.tile_count; ++tile) {
      const std::span<const std::uint32_t> members = regions_.on_tile(tile);
      spans.clear();
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (k + PREFETCH_DISTANCE < members.size()) {
          __builtin_prefetch(&schedule_.allocations[members[k + PREFETCH_DISTANCE]]);
          __builtin_prefetch(&uses_[members[k + PREFETCH_DISTANCE]]);
        }
        if (auto span = span_of(members[k])) spans.push_back(*span);
      }
      sweep_tile(tile, spans);
    }
  }

  struct Active {
    Span span;
    // No other active region overlaps this one (as far as the sweep has seen): regions further
    // left in address order cannot reach past it without also overlapping it.
    bool alone = true;
  };
  using ActiveMap = std::pmr::multimap<std::uint64_t, Active>;
  using Expiry = std::pair<std::uint64_t, ActiveMap::iterator>;

  // Sweeps one tile's spans in time order, keeping the regions in use in an address-ordered map.
  // A new region is compared with the regions starting inside it and, walking left, with those
  // that might reach into it, stopping at the first region that overlaps nothing: on a sound
  // tile every query touches only its neighbours.
  //
  // Findings stay bounded: each new region lists at most MAX_LISTED_OVERLAPS of the regions it
  // shares bytes with and counts the rest in one further finding. On a sound tile only a
  // declared alias shares bytes, with its one target, so a tile has at most one such pair per
  // region; past OVERLAP_PAIRS_PER_REGION pairs per region (and at least OVERLAP_PAIRS_FLOOR)
  // the tile is unsound many times over and the sweep stops with a finding that says so,
  // keeping the work linear in the tile's regions.
  void sweep_tile(std::uint16_t tile, std::span<Span> spans) {
    if (spans.size() < 2) return;
    std::ranges::sort(spans, [](const Span& a, const Span& b) { return std::tie(a.from, a.index) < std::tie(b.from, b.index); });
    ActiveMap active(&active_nodes_);
    std::vector<Expiry>& expiries = expiries_;  // a heap, the earliest end on top
    expiries.clear();
    const auto later = [](const Expiry& a, const Expiry& b) { return a.first > b.first; };
    const std::uint64_t pair_budget = std::max(OVERLAP_PAIRS_PER_REGION * spans.size(), OVERLAP_PAIRS_FLOOR);
    std::uint64_t pairs = 0;
    for (const Span& span : spans) {
      while (!expiries.empty() && expiries.front().first <= span.from) {
        active.erase(expiries.front().second);
        std::ranges::pop_heap(expiries, later);
        expiries.pop_back();
      }
      const std::uint64_t low = span.address;
      const std::uint64_t high = span.end;
      bool alone = true;
      std::uint64_t met = 0;
      std::uint64_t unlisted_clobbers = 0;
      const auto meet = [&](ActiveMap::iterator other) {
        alone = false;
        other->second.alone = false;
        if (++met <= MAX_LISTED_OVERLAPS) {
          report_overlap(tile, other->second.span, span);
        } else if (!declared_alias_pair(schedule_.allocations[other->second.span.index],
                                        schedule_.allocations[span.index])) {
          ++unlisted_clobbers;
        }
      };
      auto right = active.lower_bound(low);
      for (auto it = right; it != active.end() && it->first < high; ++it) meet(it);
      for (auto it = right; it != active.begin();) {
        --it;
        const bool was_alone = it->second.alone;
        if (it->second.span.end > low) meet(it);
        if (was_alone) break;
      }
      if (met > MAX_LISTED_OVERLAPS) {
        const std::uint64_t unlisted = met - MAX_LISTED_OVERLAPS;
        const Allocation& a = schedule_.allocations[span.index];
        add(unlisted_clobbers > 0 ? checks::CLOBBER : checks::ALIAS, span.from, tile, {a.tensor}, {a.address},
            fmt::format("tensor {} {} in use in phases {} shares bytes with {} tensors in use, {} listed; of the other "
                        "{}, {} share them without being declared aliases",
                        a.tensor.value, region_text(a), lifetime_text(span.from, span.until), met,
                        MAX_LISTED_OVERLAPS, unlisted, unlisted_clobbers),
            unlisted_clobbers > 0 ? Severity::Error : Severity::Info);
      }
      pairs += met;
      if (pairs > pair_budget) {
        add(checks::CLOBBER, span.from, tile, {}, {},
            fmt::format("regions of this tile share bytes in more than {} pairs of tensors in use; the clobber "
                        "check of the tile stops here",
                        pair_budget));
        return;
      }
      const auto inserted = active.emplace(low, Active{span, alone});
      expiries.emplace_back(span.until, inserted);
      std::ranges::push_heap(expiries, later);
    }
  }

  // True when one of the two is declared an alias of the other's tensor and lies inside the
  // other's bytes: the only sharing of bytes the schedule may contain.
  static bool declared_alias_pair(const Allocation& x, const Allocation& y) {
    const auto inside = [](const Allocation& inner, const Allocation& outer) {
      return inner.alias_of == outer.tensor && outer.address <= inner.address && end_of(inner) <= end_of(outer);
    };
    return inside(x, y) || inside(y, x);
  }

  void report_overlap(std::uint16_t tile, const Span& x, const Span& y) {
    const Span& s1 = x.index < y.index ? x : y;
    const Span& s2 = x.index < y.index ? y : x;
    const Allocation& first = schedule_.allocations[s1.index];
    const Allocation& second = schedule_.allocations[s2.index];
    const bool alias = declared_alias_pair(first, second);
    const std::string message = fmt::format(
        "tensor {} {} in use in phases {} {} tensor {} {} in use in phases {}", first.tensor.value,
        region_text(first), lifetime_text(s1.from, s1.until), alias ? "is aliased by" : "shares bytes with",
        second.tensor.value, region_text(second), lifetime_text(s2.from, s2.until));
    add(alias ? checks::ALIAS : checks::CLOBBER, std::max(s1.from, s2.from), tile, {first.tensor, second.tensor},
        {first.address, second.address}, message, alias ? Severity::Info : Severity::Error);
  }

  const Schedule& schedule_;
  const verify_detail::ResolvedOperands& resolved_;
  verify_detail::TileRegions regions_;
  bool structure_ok_ = true;
  std::vector<Use> uses_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> binding_uses_;
  std::uint64_t exchange_phases_walked_ = 0;
  // The clobber sweep's map nodes and expiry heap, reused from tile to tile: a whole card sweeps
  // about a million regions, and a heap block per node cost more than the comparisons.
  std::pmr::unsynchronized_pool_resource active_nodes_;
  std::vector<Expiry> expiries_;
  std::vector<Finding> findings_;
};

}  // namespace

VerifyReport verify(const Schedule& schedule) { return verify(schedule, AllocationIndex(schedule.allocations)); }

VerifyReport verify(const Schedule& schedule, const AllocationIndex& index) {
  VerifyReport report{verify_detail::check_schedule(schedule, verify_detail::resolve_operands(schedule, index))};
  verify_detail::sort_findings(report.findings);
  return report;
}

namespace verify_detail {

std::vector<Finding> check_schedule(const Schedule& schedule, const ResolvedOperands& resolved) {
  return ScheduleVerifier(schedule, resolved).run();
}

}  // namespace verify_detail

}  // namespace ovu
