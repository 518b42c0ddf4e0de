// verify_lowered: decodes every tile's exchange program, replays each epoch on the fabric timing
// model, matches every receive with the send that reaches it and the transfer it implements, and
// walks every tile program against the phases.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "ovu/lowering/allocation_index.hpp"
#include "verify_internal.hpp"

namespace ovu {

namespace {

using verify_detail::DecodedProgram;
using verify_detail::DecodedReceive;
using verify_detail::DecodedSend;
using verify_detail::is_binding;
using verify_detail::ResolvedOperands;

constexpr std::uint32_t NO_TILE = 0xFFFFFFFF;

// One receive and the send that reaches it, once matched.
struct Receive {
  const DecodedReceive* decoded = nullptr;
  std::uint32_t source_logical = NO_TILE;
  std::optional<DecodedSend> send;  // the send of the source whose data arrives at the listen cycle
  bool claimed = false;            // matched to a transfer
};

class LoweredVerifier {
 public:
  LoweredVerifier(const Schedule& schedule, const exchange::Topology& topology,
                  const std::vector<LoweredExchangePhase>& exchange_phases,
                  const std::vector<LoweredTileProgram>& tile_programs,
                  const verify_detail::ResolvedOperands& resolved)
      : schedule_(schedule),
        topology_(topology),
        lowered_(exchange_phases),
        programs_(tile_programs),
        resolved_(resolved),
        regions_(schedule.allocations, schedule.tile_count) {}

  std::vector<Finding> run() {
    if (topology_.tile_count() < schedule_.tile_count) {
      add(checks::LOWERED_STRUCTURE, std::nullopt, std::nullopt, {}, {},
          fmt::format("topology has {} tiles, fewer than the schedule's {}", topology_.tile_count(),
                      schedule_.tile_count));
      return std::move(findings_);
    }
    logical_of_.assign(0x10000, NO_TILE);
    for (std::uint32_t logical = 0; logical < topology_.tile_count(); ++logical) {
      logical_of_[topology_.logical_to_physical[logical]] = logical;
    }
    match_phases();
    for (const auto& [p, lowered] : by_phase_) check_exchange_phase(p, *lowered);
    check_tile_programs();
    return std::move(findings_);
  }

 private:
  void add(std::string_view check, std::optional<std::uint64_t> phase, std::optional<std::uint16_t> tile,
           std::vector<TensorId> tensors, std::vector<std::uint32_t> addresses, std::string message) {
    findings_.push_back(Finding{std::string(check), Severity::Error, phase, tile, std::move(tensors),
                                std::move(addresses), std::move(message)});
  }

  std::uint32_t physical(std::uint16_t logical) const { return topology_.logical_to_physical[logical]; }

  // The lowered phases must be the schedule's exchange phases, in order.
  void match_phases() {
    std::size_t next = 0;
    lowered_of_.assign(schedule_.phases.size(), nullptr);
    for (std::uint64_t p = 0; p < schedule_.phases.size(); ++p) {
      if (!schedule_.phases[p].is_exchange()) continue;
      if (next < lowered_.size() && lowered_[next].phase == p) {
        by_phase_.emplace_back(p, &lowered_[next]);
        lowered_of_[p] = &lowered_[next];
        ++next;
      } else {
        add(checks::LOWERED_STRUCTURE, p, std::nullopt, {}, {}, "exchange phase has no lowered phase");
      }
    }
    for (; next < lowered_.size(); ++next) {
      add(checks::LOWERED_STRUCTURE, lowered_[next].phase, std::nullopt, {}, {},
          "lowered phase does not correspond to an exchange phase in order");
    }
  }

  const LoweredExchangePhase* lowered_for(std::uint64_t p) const { return lowered_of_[p]; }

  void check_exchange_phase(std::uint64_t p, const LoweredExchangePhase& lowered) {
    const auto& transfers = schedule_.phases[p].exchange()->transfers;
    const std::size_t expected_epochs = transfers.empty() ? 0 : 1;
    if (lowered.epochs.size() != expected_epochs) {
      add(checks::LOWERED_STRUCTURE, p, std::nullopt, {}, {},
          fmt::format("lowered phase has {} epochs for {} transfers", lowered.epochs.size(), transfers.size()));
      return;
    }
    for (const LoweredExchangeEpoch& epoch : lowered.epochs) check_epoch(p, transfers, epoch);
  }

  void check_epoch(std::uint64_t p, const std::vector<Transfer>& transfers, const LoweredExchangeEpoch& epoch) {
    // The per-tile records are kept from one epoch to the next, sized for the card once, and
    // cleared for the tiles this epoch touched: an epoch touches few tiles of the card, and maps
    // built per epoch cost more than the checks themselves.
    decoded_.resize(schedule_.tile_count);
    has_program_.resize(schedule_.tile_count, false);
    receives_.resize(schedule_.tile_count);
    send_reached_.resize(schedule_.tile_count);
    decoded_tiles_.clear();
    decode_epoch(p, epoch);
    replay_epoch(p);
    match_transfers(p, transfers, resolved_.transfers.data() + resolved_.phase_start[p]);
    for (const std::uint16_t tile : decoded_tiles_) {
      for (const Receive& r : receives_[tile]) {
        if (r.claimed || r.source_logical >= schedule_.tile_count) continue;
        add(checks::EXCHANGE_ADDRESS, p, tile, {}, {r.decoded->address},
            fmt::format("word {}: receive from tile {} at 0x{:x} implements no transfer", r.decoded->word,
                        r.source_logical, r.decoded->address));
      }
    }
    for (const std::uint16_t tile : decoded_tiles_) {
      has_program_[tile] = false;
      receives_[tile].clear();
    }
  }

  // Decodes every program of the epoch; the horizon is the length every one of them must have.
  void decode_epoch(std::uint64_t p, const LoweredExchangeEpoch& epoch) {
    for (const auto& [tile, words] : epoch.tile_rows) {
      if (tile >= schedule_.tile_count) {
        add(checks::LOWERED_STRUCTURE, p, tile, {}, {}, "exchange program for a tile beyond tile_count");
        continue;
      }
      const std::uint32_t receiver_phase = physical(tile) / 64 * 2;
      DecodedProgram& program = decoded_[tile];
      const auto decoded = verify_detail::decode_exchange_program(words, receiver_phase, program);
      if (!decoded) {
        add(checks::EXCHANGE_PROGRAM, p, tile, {}, {},
            fmt::format("word {}: {}", decoded.error().word, decoded.error().message));
        continue;
      }
      if (program.cycles != epoch.cost.estimated_cycles) {
        add(checks::EXCHANGE_HORIZON, p, tile, {}, {},
            fmt::format("exchange program lasts {} cycles, the epoch's horizon is {}", program.cycles,
                        epoch.cost.estimated_cycles));
      }
      for (const DecodedReceive& r : program.receives) {
        if (!r.inconsistency.empty()) {
          add(checks::EXCHANGE_COUNT, p, tile, {}, {r.address}, fmt::format("word {}: {}", r.word, r.inconsistency));
        }
      }
      send_reached_[tile].assign(program.sends.size(), false);
      has_program_[tile] = true;
      decoded_tiles_.push_back(tile);
    }
  }

  // Replay: every receive must listen exactly when a send of its source reaches this tile's
  // multiplexer, with that send's word count.
  void replay_epoch(std::uint64_t p) {
    for (const std::uint16_t tile : decoded_tiles_) {
      for (const DecodedReceive& r : decoded_[tile].receives) replay_receive(p, tile, r);
    }
    for (const std::uint16_t tile : decoded_tiles_) {
      const DecodedProgram& program = decoded_[tile];
      for (std::size_t s = 0; s < program.sends.size(); ++s) {
        if (send_reached_[tile][s]) continue;
        const DecodedSend& send = program.sends[s];
        add(checks::EXCHANGE_TIMING, p, tile, {}, {send.address},
            fmt::format("word {}: send of {} words at cycle {} reaches no listening tile", send.word, send.count,
                        send.cycle));
      }
      check_roles(p, tile, program);
    }
  }

  void replay_receive(std::uint64_t p, std::uint16_t tile, const DecodedReceive& r) {
    Receive receive;
    receive.decoded = &r;
    receive.source_logical = r.source_physical < logical_of_.size() ? logical_of_[r.source_physical] : NO_TILE;
    if (receive.source_logical == NO_TILE || receive.source_logical >= schedule_.tile_count) {
      add(checks::EXCHANGE_TIMING, p, tile, {}, {r.address},
          fmt::format("word {}: listens to physical tile {}, which runs no tile of the schedule", r.word,
                      r.source_physical));
      receives_[tile].push_back(receive);
      return;
    }
    const auto source = static_cast<std::uint16_t>(receive.source_logical);
    const std::int64_t flight = exchange::time_to_mux(physical(source), physical(tile));
    if (has_program_[source]) {
      const DecodedProgram& sender = decoded_[source];
      for (std::size_t s = 0; s < sender.sends.size(); ++s) {
        const DecodedSend& send = sender.sends[s];
        if (static_cast<std::int64_t>(send.cycle) + flight == static_cast<std::int64_t>(r.listen_cycle)) {
          receive.send = send;
          send_reached_[source][s] = true;
          break;
        }
      }
    }
    if (!receive.send) {
      add(checks::EXCHANGE_TIMING, p, tile, {}, {r.address},
          fmt::format("word {}: listens for tile {} at cycle {}, when no send of that tile arrives", r.word, source,
                      r.listen_cycle));
    } else if (const std::uint32_t toward = exchange::direction(physical(source), physical(tile));
               receive.send->direction != 3 && receive.send->direction != toward) {
      // Direction 3 reaches both ways; 1 and 2 only the tiles on that side.
      add(checks::EXCHANGE_TIMING, p, tile, {}, {r.address},
          fmt::format("word {}: listens for tile {}, whose send at cycle {} goes in direction {}, not {}", r.word,
                      source, receive.send->cycle, receive.send->direction, toward));
    } else if (receive.send->count != r.count) {
      add(checks::EXCHANGE_COUNT, p, tile, {}, {r.address},
          fmt::format("word {}: receives {} words from tile {}, which sends {} at cycle {}", r.word, r.count, source,
                      receive.send->count, receive.send->cycle));
    }
    receives_[tile].push_back(receive);
  }

  // Every transfer: a receive on its destination from its source, at the resolved staging
  // address, with its word count, fed by a send from the resolved source address.
  // `entries`: the phase's resolved transfers, two per transfer (staging, then source).
  void match_transfers(std::uint64_t p, const std::vector<Transfer>& transfers, const std::uint32_t* entries) {
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (i + PREFETCH_DISTANCE < transfers.size()) {
        verify_detail::prefetch_region(schedule_, entries[2 * (i + PREFETCH_DISTANCE)]);
        verify_detail::prefetch_region(schedule_, entries[2 * (i + PREFETCH_DISTANCE) + 1]);
      }
      const Transfer& t = transfers[i];
      if (t.source_tile == t.destination_tile || t.source_tile >= schedule_.tile_count ||
          t.destination_tile >= schedule_.tile_count) {
        continue;  // reported by verify
      }
      const Allocation* staging = ResolvedOperands::region(schedule_, entries[2 * i]);
      const Allocation* source = ResolvedOperands::region(schedule_, entries[2 * i + 1]);
      if (staging == nullptr || source == nullptr) continue;  // reported by verify
      auto& candidates = receives_[t.destination_tile];
      const auto from_source = [&](const Receive& r) { return !r.claimed && r.source_logical == t.source_tile; };
      // Prefer the receive that agrees in address and word count, so that two transfers from
      // one source are told apart even when their buffers share an address.
      auto match = std::ranges::find_if(candidates, [&](const Receive& r) {
        return from_source(r) && r.decoded->address == staging->address && r.decoded->count * 4ULL == t.bytes;
      });
      if (match == candidates.end()) {
        match = std::ranges::find_if(candidates, [&](const Receive& r) {
          return from_source(r) && r.decoded->address == staging->address;
        });
      }
      if (match == candidates.end()) {
        match = std::ranges::find_if(candidates, from_source);
        if (match == candidates.end()) {
          add(checks::LOWERED_STRUCTURE, p, t.destination_tile, {t.tensor}, {staging->address},
              fmt::format("no receive from tile {} implements this transfer", t.source_tile));
          continue;
        }
        add(checks::EXCHANGE_ADDRESS, p, t.destination_tile, {t.tensor}, {match->decoded->address, staging->address},
            fmt::format("word {}: receives from tile {} at 0x{:x}, the staging buffer is at 0x{:x}",
                        match->decoded->word, t.source_tile, match->decoded->address, staging->address));
      }
      match->claimed = true;
      if (match->decoded->count * 4ULL != t.bytes) {
        add(checks::EXCHANGE_COUNT, p, t.destination_tile, {t.tensor}, {staging->address},
            fmt::format("word {}: receives {} words from tile {}, the transfer carries {} bytes", match->decoded->word,
                        match->decoded->count, t.source_tile, t.bytes));
      }
      if (match->send && match->send->address != source->address) {
        add(checks::EXCHANGE_ADDRESS, p, t.source_tile, {t.tensor}, {match->send->address, source->address},
            fmt::format("word {}: sends to tile {} from 0x{:x}, the source is at 0x{:x}", match->send->word,
                        t.destination_tile, match->send->address, source->address));
      }
    }
  }

  // A tile sends during [cycle, cycle + count) and takes data in during
  // [listen, listen + count); no two of these may share a cycle.
  void check_roles(std::uint64_t p, std::uint16_t tile, const DecodedProgram& program) {
    struct Role {
      std::uint64_t from;
      std::uint64_t until;
      std::size_t word;
      bool sends;
    };
    std::vector<Role> roles;
    roles.reserve(program.sends.size() + program.receives.size());
    for (const DecodedSend& s : program.sends) roles.push_back({s.cycle, s.cycle + s.count, s.word, true});
    for (const DecodedReceive& r : program.receives) {
      roles.push_back({r.listen_cycle, r.listen_cycle + r.count, r.word, false});
    }
    std::ranges::sort(roles, [](const Role& a, const Role& b) { return std::tie(a.from, a.word) < std::tie(b.from, b.word); });
    for (std::size_t i = 1; i < roles.size(); ++i) {
      const Role& before = roles[i - 1];
      const Role& after = roles[i];
      if (after.from >= before.until) continue;
      add(checks::EXCHANGE_ROLES, p, tile, {}, {},
          fmt::format("words {} and {}: {} in cycles [{}, {}) overlaps {} in cycles [{}, {})", before.word, after.word,
                      before.sends ? "send" : "receive", before.from, before.until, after.sends ? "send" : "receive",
                      after.from, after.until));
    }
  }

  // ---- tile programs ----

  // True when the allocation's bytes are live at phase p: its own lifetime covers p, or, for an
  // address binding, a live allocation holds its bytes.
  bool live_at(const Allocation& a, std::uint64_t p) const {
    if (!is_binding(a)) return a.live_from <= p && p < a.live_until;
    return regions_.live_container(a.tile, a.address, a.size, p) != nullptr;
  }

  // Whether `row` is the tile's program of the epoch, or the idle row when it takes no part.
  static bool is_row_of(const LoweredExchangeEpoch& epoch, std::uint16_t tile, const ProgramWords& row) {
    if (const auto found = epoch.tile_rows.find(tile); found != epoch.tile_rows.end()) return row == found->second;
    return row == idle_exchange_words();  // shared by every idle step, or equal to it
  }

  // Where compute phase p reads an input (its resolved entry), and whether those bytes are live then.
  std::optional<std::pair<std::uint32_t, bool>> input_of(std::uint32_t entry, std::uint64_t p) const {
    const Allocation* read = ResolvedOperands::region(schedule_, entry);
    if (read == nullptr) return std::nullopt;
    return std::pair(read->address, ResolvedOperands::staged(entry) || live_at(*read, p));
  }

  // Empty when the step is the lowered form of the command; otherwise what differs. `entries`: the
  // command's resolved inputs, then its output.
  std::string compute_mismatch(std::uint64_t p, std::size_t position, const KernelCommand& c,
                               const LoweredTileStep& step, const std::uint32_t* entries) const {
    const LoweredComputeCommand* lowered = step.compute();
    if (lowered == nullptr) return "is not a compute step";
    if (lowered->phase != p || lowered->command != position) {
      return fmt::format("does not match the command writing tensor {}", c.output.value);
    }
    const Allocation* home = ResolvedOperands::region(schedule_, entries[c.inputs.size()]);
    if (home == nullptr) return fmt::format("writes tensor {}, which has no Home allocation", c.output.value);
    if (lowered->output_address != home->address) {
      return fmt::format("writes tensor {} at 0x{:x}, its Home allocation is at 0x{:x}", c.output.value,
                         lowered->output_address, home->address);
    }
    if (!live_at(*home, p)) return fmt::format("writes tensor {} at 0x{:x}, which is not live", c.output.value, home->address);
    if (lowered->input_addresses.size() != c.inputs.size()) return "has the wrong number of input addresses";
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      const auto expected = input_of(entries[i], p);
      if (!expected) return fmt::format("reads tensor {}, which has no allocation", c.inputs[i].value);
      if (lowered->input_addresses[i] != expected->first) {
        return fmt::format("reads tensor {} at 0x{:x}, the address rules give 0x{:x}", c.inputs[i].value,
                           lowered->input_addresses[i], expected->first);
      }
      if (!expected->second) {
        return fmt::format("reads tensor {} at 0x{:x}, which is not live", c.inputs[i].value, expected->first);
      }
    }
    return {};
  }

  void check_tile_programs() {
    if (programs_.size() != schedule_.tile_count) {
      add(checks::TILE_PROGRAM, std::nullopt, std::nullopt, {}, {},
          fmt::format("{} tile programs for {} tiles", programs_.size(), schedule_.tile_count));
    }
    const std::size_t tiles = std::min<std::size_t>(programs_.size(), schedule_.tile_count);
    std::vector<std::size_t> cursor(tiles, 0);
    std::vector<bool> broken(tiles, false);
    for (std::size_t t = 0; t < tiles; ++t) {
      if (programs_[t].tile != t) {
        add(checks::TILE_PROGRAM, std::nullopt, static_cast<std::uint16_t>(t), {}, {},
            fmt::format("program at position {} is for tile {}", t, programs_[t].tile));
        broken[t] = true;
      }
    }
    // Takes the tile's next step, or reports why there is none; a tile whose steps went astray
    // is reported once.
    const auto next_step = [&](std::size_t t, std::uint64_t p) -> const LoweredTileStep* {
      if (broken[t]) return nullptr;
      if (cursor[t] >= programs_[t].steps.size()) {
        add(checks::TILE_PROGRAM, p, static_cast<std::uint16_t>(t), {}, {}, "program ends before this phase");
        broken[t] = true;
        return nullptr;
      }
      return &programs_[t].steps[cursor[t]++];
    };
    // Each tile's steps are an array of their own, and a phase takes one step from each of them:
    // the step a tile takes next is loaded a few tiles (or commands) ahead. Both helpers are
    // inlined by force: the compiler drops calls to a function that does nothing but prefetch.
    const auto prefetch_step = [&](std::size_t t) __attribute__((always_inline)) {
      if (t < tiles && cursor[t] < programs_[t].steps.size()) __builtin_prefetch(&programs_[t].steps[cursor[t]]);
    };
    // Then, nearer, the input addresses of a kernel step, a heap block of their own.
    const auto prefetch_step_inputs = [&](std::size_t t) __attribute__((always_inline)) {
      if (t >= tiles || cursor[t] >= programs_[t].steps.size()) return;
      if (const auto* lowered = programs_[t].steps[cursor[t]].compute()) __builtin_prefetch(lowered->input_addresses.data());
    };
    const auto fail = [&](std::size_t t, std::uint64_t p, std::string message) {
      add(checks::TILE_PROGRAM, p, static_cast<std::uint16_t>(t), {}, {},
          fmt::format("step {}: {}", cursor[t] - 1, message));
      broken[t] = true;
    };
    std::vector<bool> active(tiles, false);
    for (std::uint64_t p = 0; p < schedule_.phases.size(); ++p) {
      const Phase& phase = schedule_.phases[p];
      if (phase.is_exchange()) {
        const LoweredExchangePhase* lowered = lowered_for(p);
        if (lowered == nullptr) continue;
        for (std::uint64_t e = 0; e < lowered->epochs.size(); ++e) {
          const LoweredExchangeEpoch& epoch = lowered->epochs[e];
          for (std::size_t t = 0; t < tiles; ++t) {
            prefetch_step(t + 4 * PREFETCH_DISTANCE);  // a short step: look further ahead
            const LoweredTileStep* step = next_step(t, p);
            if (step == nullptr) continue;
            const auto* exchange = step->exchange();
            if (exchange == nullptr || exchange->phase != p || exchange->epoch != e) {
              fail(t, p, fmt::format("is not the exchange step of epoch {}", e));
            } else if (!is_row_of(epoch, static_cast<std::uint16_t>(t), exchange->row)) {
              fail(t, p, fmt::format("exchange row differs from the tile's program of epoch {}", e));
            }
          }
        }
        continue;
      }
      const auto* compute = phase.compute();
      std::fill(active.begin(), active.end(), false);
      // The phase's resolved operands, each command's inputs and then its output; the regions
      // they name are loaded some entries ahead.
      const std::uint32_t* entries = resolved_.operands.data() + resolved_.phase_start[p];
      const std::size_t entry_count = resolved_.phase_end[p] - resolved_.phase_start[p];
      std::size_t next_entry = 0;
      std::size_t loaded = 0;
      for (std::size_t i = 0; i < compute->commands.size(); ++i) {
        for (; loaded < std::min(entry_count, next_entry + 3 * PREFETCH_DISTANCE); ++loaded) {
          verify_detail::prefetch_region(schedule_, entries[loaded]);
        }
        if (i + PREFETCH_DISTANCE < compute->commands.size()) prefetch_step(compute->commands[i + PREFETCH_DISTANCE].tile);
        if (i + PREFETCH_DISTANCE / 2 < compute->commands.size()) {
          prefetch_step_inputs(compute->commands[i + PREFETCH_DISTANCE / 2].tile);
        }
        const KernelCommand& c = compute->commands[i];
        const std::uint32_t* command_entries = entries + next_entry;
        next_entry += c.inputs.size() + 1;
        if (c.tile >= tiles) continue;
        active[c.tile] = true;
        const LoweredTileStep* step = next_step(c.tile, p);
        if (step == nullptr) continue;
        if (std::string problem = compute_mismatch(p, i, c, *step, command_entries); !problem.empty()) {
          fail(c.tile, p, std::move(problem));
        }
      }
      for (std::size_t t = 0; t < tiles; ++t) {
        if (active[t]) continue;
        const LoweredTileStep* step = next_step(t, p);
        if (step == nullptr) continue;
        const auto* idle = step->idle_compute();
        if (idle == nullptr || idle->phase != p || idle->op != compute->op) fail(t, p, "is not the idle step");
      }
    }
    for (std::size_t t = 0; t < tiles; ++t) {
      if (!broken[t] && cursor[t] != programs_[t].steps.size()) {
        add(checks::TILE_PROGRAM, std::nullopt, static_cast<std::uint16_t>(t), {}, {},
            fmt::format("{} steps after the last phase", programs_[t].steps.size() - cursor[t]));
      }
    }
  }

  const Schedule& schedule_;
  const exchange::Topology& topology_;
  const std::vector<LoweredExchangePhase>& lowered_;
  const std::vector<LoweredTileProgram>& programs_;
  const verify_detail::ResolvedOperands& resolved_;
  verify_detail::TileRegions regions_;
  std::vector<std::uint32_t> logical_of_;
  std::vector<std::pair<std::uint64_t, const LoweredExchangePhase*>> by_phase_;
  std::vector<const LoweredExchangePhase*> lowered_of_;  // by phase index
  std::vector<Finding> findings_;
  // Per tile, the epoch being checked: its decoded program (valid where has_program_, its lists'
  // storage kept from epoch to epoch), its receives, which of its sends reach a receive; and the
  // tiles holding a program, ascending.
  std::vector<DecodedProgram> decoded_;
  std::vector<bool> has_program_;
  std::vector<std::vector<Receive>> receives_;
  std::vector<std::vector<bool>> send_reached_;
  std::vector<std::uint16_t> decoded_tiles_;
};

}  // namespace

VerifyReport verify_lowered(const Schedule& schedule, const exchange::Topology& topology,
                            const std::vector<LoweredExchangePhase>& exchange_phases,
                            const std::vector<LoweredTileProgram>& tile_programs) {
  return verify_lowered(schedule, topology, exchange_phases, tile_programs, AllocationIndex(schedule.allocations));
}

VerifyReport verify_lowered(const Schedule& schedule, const exchange::Topology& topology,
                            const std::vector<LoweredExchangePhase>& exchange_phases,
                            const std::vector<LoweredTileProgram>& tile_programs, const AllocationIndex& index) {
  VerifyReport report{verify_detail::check_lowered(schedule, topology, exchange_phases, tile_programs,
                                                   verify_detail::resolve_operands(schedule, index))};
  verify_detail::sort_findings(report.findings);
  return report;
}

VerifyReport verify_plan(const Schedule& schedule, const exchange::Topology& topology,
                         const std::vector<LoweredExchangePhase>& exchange_phases,
                         const std::vector<LoweredTileProgram>& tile_programs, const AllocationIndex& index) {
  const verify_detail::ResolvedOperands resolved = verify_detail::resolve_operands(schedule, index);
  VerifyReport report{verify_detail::check_schedule(schedule, resolved)};
  verify_detail::sort_findings(report.findings);
  std::vector<Finding> lowered = verify_detail::check_lowered(schedule, topology, exchange_phases, tile_programs, resolved);
  verify_detail::sort_findings(lowered);
  report.findings.insert(report.findings.end(), std::make_move_iterator(lowered.begin()),
                         std::make_move_iterator(lowered.end()));
  return report;
}

namespace verify_detail {

std::vector<Finding> check_lowered(const Schedule& schedule, const exchange::Topology& topology,
                                   const std::vector<LoweredExchangePhase>& exchange_phases,
                                   const std::vector<LoweredTileProgram>& tile_programs,
                                   const ResolvedOperands& resolved) {
  return LoweredVerifier(schedule, topology, exchange_phases, tile_programs, resolved).run();
}

}  // namespace verify_detail

}  // namespace ovu
