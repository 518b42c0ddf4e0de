// Schedule::lower_exchanges: every exchange phase becomes one epoch of encoded groups, with one
// composed program per participating tile, padded to a common horizon.
#include <algorithm>
#include <optional>
#include <string>

#include "lowering/slot_plan.hpp"
#include "lowering/words_debug.hpp"
#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/exchange/program_builder.hpp"
#include "ovu/log.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "ovu/lowering/exchange.hpp"

namespace ovu {

namespace {

using exchange::Row;

// Target name shared by the debug events of each phase and the closing info event of the whole
// lowering.
constexpr const char* LOG_TARGET = "ovu_compiler";

// Rows of one group before addresses are patched in; encode_group pairs receivers[i] with the i-th
// entry of group.destinations when patching and when choosing a builder.
struct EncodedRows {
  Row sender{};
  std::vector<Row> receivers;
};

// Encodes one group's rows: a point-to-point plan for a lone destination in the first slot,
// otherwise a multicast delayed to start after every earlier slot has finished.
exchange::Result<EncodedRows> encode_rows(const exchange::Topology& topology, const lowering::PendingGroup& group,
                                          std::uint32_t words, std::uint32_t schedule_offset) {
  // The point-to-point form is used only in the first slot (offset 0); a lone destination in a
  // later slot takes the multicast path, whose rows are then shifted by offset_plan.
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    OVU_ASSIGN_OR_RETURN(const exchange::Plan plan,
                         topology.point_to_point(group.source, group.destinations.front(), words));
    // The receiver row is finished with the tile number the topology maps group.source to, and any
    // lookup failure returns from the function at once.
    OVU_ASSIGN_OR_RETURN(const std::uint16_t source_physical, topology.physical(group.source));
    OVU_ASSIGN_OR_RETURN(Row receiver, exchange::finalize_point_receiver(plan.receiver, source_physical));
    return EncodedRows{plan.sender, {receiver}};
  }
  OVU_ASSIGN_OR_RETURN(exchange::MulticastPlan plan, topology.multicast(group.source, group.destinations, words, 0));
  // The sender and every receiver are shifted by the same schedule_offset so the whole group
  // starts after the earlier slots; a failed shift fails the group.
  OVU_TRY(exchange::offset_plan(plan.sender, schedule_offset));
  for (Row& receiver : plan.receivers) OVU_TRY(exchange::offset_plan(receiver, schedule_offset));
  return EncodedRows{plan.sender, std::move(plan.receivers)};
}

// Encodes the ordered slots of one exchange phase and composes the tiles' programs.
class PhaseEncoder {
 public:
  PhaseEncoder(const exchange::Topology& topology, const AllocationIndex& index, std::uint64_t phase,
               const TensorTileSet& available_before_phase, std::vector<std::optional<exchange::PlanProgramBuilder>>& builders)
      : topology_(topology),
        index_(index),
        phase_(phase),
        available_before_phase_(available_before_phase),
        builders_(builders) {}

  // Walks the slots in order, keeping horizon_ as the latest cycle any row of the phase reaches,
  // then finishes every tile touched in the phase at that one horizon so all their programs have
  // the same length. The builders are reset afterwards, leaving builders_ empty for the next
  // phase. A phase yields at most one epoch, and none when no group was encoded.
  Result<LoweredExchangePhase> encode(const std::vector<std::vector<lowering::PendingGroup>>& slots) {
    // One launch for a phase with any slot, none for a phase with no slots.
    cost_.launches = slots.empty() ? 0 : 1;
    for (const auto& slot : slots) {
      // A later slot starts one cycle after every row of the earlier slots has finished.
      std::uint32_t schedule_offset = 0;
      // While horizon_ is 0 a slot starts at offset 0; example: if the first slot's longest row
      // ends at cycle 40, the second starts at 41. An overflowing horizon_ + 1 fails the phase.
      if (horizon_ != 0) {
        const auto next = checked_add<std::uint32_t>(horizon_, 1);
        if (!next) return std::unexpected(exchange::ExchangeError::schedule("plan event horizon overflow"));
        schedule_offset = *next;
      }
      // Starting from the previous horizon keeps it from shrinking; group_cycles is measured on
      // rows already shifted by schedule_offset, so it compares directly with horizon_.
      std::uint32_t slot_horizon = horizon_;
      for (std::size_t g = 0; g < slot.size(); ++g) {
        // Warms the index slots of the group PREFETCH_DISTANCE ahead, so its lookups in
        // encode_group find them loaded.
        if (g + PREFETCH_DISTANCE < slot.size()) prefetch(slot[g + PREFETCH_DISTANCE]);
        const lowering::PendingGroup& group = slot[g];
        OVU_ASSIGN_OR_RETURN(const std::uint32_t group_cycles, encode_group(group, schedule_offset));
        slot_horizon = std::max(slot_horizon, group_cycles);
      }
      horizon_ = slot_horizon;
    }
    cost_.estimated_cycles = horizon_;

    TileRows tile_rows;
    tile_rows.reserve(touched_.size());
    // Sorting the touched tiles lets TileRows::append take its push-at-the-back path, leaving
    // tile_rows in ascending tile order.
    std::ranges::sort(touched_);
    for (const std::uint16_t tile : touched_) {
      // Every tile in touched_ has a builder begun by builder(); finish pads its program to the
      // phase horizon, and reset empties the slot for the next phase.
      OVU_ASSIGN_OR_RETURN(std::vector<std::uint32_t> row, builders_[tile]->finish(horizon_));
      builders_[tile].reset();
      tile_rows.append(tile, std::move(row));
    }
    touched_.clear();
    OVU_EVENT(log::Level::Debug, LOG_TARGET, "composed exchange programs", log::field("horizon", horizon_),
              log::field("tile_rows", lowering::debug_text(debug_list(lowering::hex_programs(tile_rows)))));

    // The phase records the same cost as its single epoch; the epoch also keeps how many slots it
    // was built from.
    LoweredExchangePhase lowered{phase_, {}, cost_};
    if (!groups_.empty()) {
      lowered.epochs.push_back(LoweredExchangeEpoch{std::move(groups_), std::move(tile_rows), cost_,
                                                    static_cast<std::uint32_t>(slots.size())});
    }
    return lowered;
  }

 private:
  // Starts loading the index slots a later group looks up.
  void prefetch(const lowering::PendingGroup& group) const {
    // The source and each destination are exactly the pairs encode_group resolves addresses for.
    index_.prefetch(group.tensor, group.source);
    for (const std::uint16_t destination : group.destinations) index_.prefetch(group.tensor, destination);
  }

  // Encodes, patches and places one group; returns the cycles its longest row lasts.
  Result<std::uint32_t> encode_group(const lowering::PendingGroup& group, std::uint32_t schedule_offset) {
    // Sizes must be a positive whole number of 4-byte words; example: 12 bytes give 3 words, while
    // 10 or 0 bytes fail.
    if (group.bytes == 0 || group.bytes % 4 != 0) {
      return graph_error("tensor " + std::to_string(group.tensor.value) + " exchange size is not whole words");
    }
    const std::uint32_t words = group.bytes / 4;
    // Every address is resolved before any row is encoded or appended, so a missing allocation
    // fails the group without leaving a partial row in a builder.
    OVU_ASSIGN_OR_RETURN(const std::uint32_t source_address,
                         index_.exchange_source_address(group.tensor, group.source, phase_, available_before_phase_));
    std::vector<std::uint32_t> destination_addresses;
    destination_addresses.reserve(group.destinations.size());
    for (std::uint16_t destination : group.destinations) {
      OVU_ASSIGN_OR_RETURN(const std::uint32_t address,
                           index_.exchange_destination_address(group.tensor, destination, phase_));
      destination_addresses.push_back(address);
    }

    OVU_ASSIGN_OR_RETURN(EncodedRows rows, encode_rows(topology_, group, words, schedule_offset));
    // The encoded rows receive their addresses only here: the sender gets the source address and
    // receiver i the address of destination i.
    OVU_TRY(exchange::patch_sender_address(rows.sender, source_address));
    for (std::size_t i = 0; i < rows.receivers.size(); ++i) {
      OVU_TRY(exchange::patch_receiver_address(rows.receivers[i], destination_addresses[i]));
    }
    OVU_EVENT(log::Level::Debug, LOG_TARGET, "lowered multicast rows", log::field("source", group.source),
              log::field("destinations", lowering::debug_text(debug_list(group.destinations))),
              log::field("destination_addresses", lowering::debug_text(debug_list(destination_addresses))),
              log::field("sender", lowering::debug_text(lowering::HexWords{rows.sender})),
              log::field("receivers", lowering::debug_text(debug_list(lowering::hex_rows(rows.receivers)))));

    // Rows reach the builders only after every patch succeeded; builder() begins a tile's program
    // on its first row in the phase.
    OVU_TRY(builder(group.source).append_scheduled_row(rows.sender));
    for (std::size_t i = 0; i < rows.receivers.size(); ++i) {
      OVU_TRY(builder(group.destinations[i]).append_scheduled_row(rows.receivers[i]));
    }
    // A group lasts as long as its longest row, sender or receiver.
    OVU_ASSIGN_OR_RETURN(std::uint32_t group_cycles, exchange::plan_event_cycles(rows.sender));
    for (const Row& receiver : rows.receivers) {
      OVU_ASSIGN_OR_RETURN(const std::uint32_t cycles, exchange::plan_event_cycles(receiver));
      group_cycles = std::max(group_cycles, cycles);
    }
    // Each group's words are counted once, however many destinations receive them.
    cost_.payload_words += words;
    // Recorded as Absolute, the rows holding the allocation addresses patched above.
    groups_.push_back(LoweredExchangeGroup{group.source, group.destinations, group.tensor, group.bytes,
                                           ExchangeAddressing::Absolute, rows.sender, std::move(rows.receivers)});
    return group_cycles;
  }

  // The program builder of `tile` in this phase, begun on first use.
  exchange::PlanProgramBuilder& builder(std::uint16_t tile) {
    std::optional<exchange::PlanProgramBuilder>& slot = builders_.at(tile);  // tiles are checked by the topology first
    // The first row for a tile in this phase begins its builder and records the tile, so encode
    // finishes it exactly once.
    if (!slot) {
      slot.emplace();
      touched_.push_back(tile);
    }
    return *slot;
  }

  // Lists and maps render in the project's debug form (`[1, 2]`, `{1: [...]}`).
  template <class Container>
  struct DebugForm {
    // A reference only, so the form must be streamed while the container is alive, as the log
    // fields do at once.
    const Container& values;
    friend std::ostream& operator<<(std::ostream& os, const DebugForm& form) {
      debug::write(os, form.values);
      return os;
    }
  };
  template <class Container>
  static DebugForm<Container> debug_list(const Container& values) {
    return DebugForm<Container>{values};
  }

  const exchange::Topology& topology_;
  const AllocationIndex& index_;
  std::uint64_t phase_;
  // Refers to the set kept by the StagingAvailability of lower_exchanges, which advances only
  // after this phase's encoder is done.
  const TensorTileSet& available_before_phase_;
  std::vector<LoweredExchangeGroup> groups_;
  // One slot per tile of the topology, shared by the phases of one lowering (each phase leaves
  // them all empty); `touched_` lists the tiles whose builder this phase began.
  std::vector<std::optional<exchange::PlanProgramBuilder>>& builders_;
  std::vector<std::uint16_t> touched_;
  ExchangeCost cost_;
  // Latest cycle reached by any row encoded so far in the phase; 0 before any group.
  std::uint32_t horizon_ = 0;
};

}  // namespace

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(const exchange::Topology& topology) const {
  // Builds a new AllocationIndex from the schedule's allocations on every call; the free function
  // below takes one the caller already built.
  return ovu::lower_exchanges(*this, topology, AllocationIndex(allocations));
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule, const exchange::Topology& topology,
                                                          const AllocationIndex& index) {
  const std::uint16_t tile_count = schedule.tile_count;
  const std::vector<Phase>& phases = schedule.phases;
  // The topology may have more tiles than the schedule but never fewer, since builders are sized
  // to the topology and indexed by schedule tiles.
  if (topology.tile_count() < tile_count) {
    return graph_error("the schedule has " + std::to_string(tile_count) + " tiles, more than the " +
                       std::to_string(topology.tile_count()) + " tiles of the exchange topology");
  }
  // Advanced through every phase in order, exchange or not, so its available set at phase p
  // reflects the staging lifetimes up to p.
  lowering::StagingAvailability staging(schedule);

  std::vector<LoweredExchangePhase> lowered;
  // One builder slot per topology tile, reused across phases; each phase's encoder leaves all of
  // them empty.
  std::vector<std::optional<exchange::PlanProgramBuilder>> builders(topology.tile_count());
  std::uint64_t launches = 0;
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    OVU_TRY(staging.advance_to(p));
    const Phase::Exchange* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    // Slots are ordered against the staging available at the start of this phase, and the encoder
    // picks source addresses against that same set.
    OVU_ASSIGN_OR_RETURN(const lowering::PhaseSlots slots,
                         lowering::plan_exchange_slots(p, exchange->transfers, index, staging.available()));
    PhaseEncoder encoder(topology, index, p, staging.available(), builders);
    OVU_ASSIGN_OR_RETURN(LoweredExchangePhase phase, encoder.encode(slots.slots));
    // Phases without exchange add nothing; each encoded phase adds 0 or 1.
    launches += phase.cost.launches;
    lowered.push_back(std::move(phase));
  }
  OVU_EVENT(log::Level::Info, LOG_TARGET, "lowered exchange schedule", log::field("phases", lowered.size()),
            log::field("launches", launches));
  return lowered;
}

}  // namespace ovu
