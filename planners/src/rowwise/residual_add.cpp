/*
 * Appends an in-place FP16 residual add over row shards, pairing each destination shard with the
 * first source shard that covers the same rows. A source shard on another tile is copied over in a
 * new exchange phase into a buffer taken from a StagingArea built for that phase. A following
 * compute phase runs one add kernel per destination shard. Every shard is checked before the two
 * phases are appended and the AppendTransaction is committed, and the stage event then reports the
 * allocations added from the recorded starting index.
 */
#include "ovu/rowwise/residual_add.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/append_transaction.hpp"
#include "common/schedule_editing.hpp"
#include "common/stage_event.hpp"
#include "common/staging.hpp"
#include "ovu/kernels.hpp"
#include "ovu/memory/tile_map.hpp"

namespace ovu {
namespace {

// Passed as the kernel specialization's alignment; the byte count of each shard is a whole number
// of 4-byte words (see the even-column check below).
constexpr std::uint32_t ADD_ALIGNMENT = 4;

// An empty shard list passes; the first shard whose tile index is not below tile_count produces
// the error.
Status check_tiles(const Schedule& schedule, const std::vector<RowShardPlacement>& shards) {
  for (const RowShardPlacement& shard : shards) {
    if (shard.tile >= schedule.tile_count) {
      return graph_error(fmt::format("row-sharded add shard on tile {} is outside the schedule's {} tiles", shard.tile,
                                     schedule.tile_count));
    }
  }
  return {};
}

// The destination tensor is both the output and the first input, so the sum overwrites it; `units`
// is the shard's size in 32-bit words, which worker_split divides among the kernel's workers.
KernelCommand add_command(const RowShardPlacement& destination, TensorId source, std::uint32_t units) {
  return {.tile = destination.tile,
          .output = destination.tensor,
          .inputs = {destination.tensor, source},
          .arguments = kernels::worker_split(units),
          .specialization = {.operation = std::string(kernels::ADD_F16),
                             .shape = {destination.rows, destination.columns},
                             .worker_count = kernels::PLANNER_WORKERS,
                             .role = "row-sharded-residual",
                             .alignment = ADD_ALIGNMENT},
          .metadata = {{"label", "row-sharded residual add"},
                       {"row_start", std::to_string(destination.row_start)},
                       {"rows", std::to_string(destination.rows)},
                       {"columns", std::to_string(destination.columns)}}};
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, const std::vector<RowShardPlacement>& destination,
    const std::vector<RowShardPlacement>& source) {
  // This only requires equal counts; sources are later matched to destinations by their row range,
  // not by position.
  if (destination.empty() || destination.size() != source.size()) {
    return graph_error("row-sharded add requires matching non-empty inputs");
  }
  OVU_TRY(check_tiles(schedule, destination));
  OVU_TRY(check_tiles(schedule, source));
  // The exchange phase takes the index the schedule will give it when it is pushed below, and the
  // compute phase the next one.
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;

  // The first source shard for each (row_start, rows).
  std::map<std::pair<std::uint16_t, std::uint16_t>, const RowShardPlacement*> by_rows;
  // try_emplace keeps the first shard for a repeated (row_start, rows) key, so later duplicates
  // are never used as addends.
  for (const RowShardPlacement& shard : source) by_rows.try_emplace({shard.row_start, shard.rows}, &shard);

  // Recorded before any allocation is pushed, so the stage event covers exactly the staging
  // buffers added here.
  const std::size_t transaction_start = schedule.allocations.size();
  planning::AppendTransaction transaction(schedule);
  planning::StagingArea staging =
      planning::StagingArea::of(schedule.allocations, schedule.tile_count, exchange_phase, "row-sharded add");
  // Source shards already received, by (tensor, receiving tile).
  std::set<std::pair<std::uint64_t, std::uint16_t>> received;
  Phase::Exchange exchange;
  Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
  compute.commands.reserve(destination.size());
  for (const RowShardPlacement& target : destination) {
    const auto match = by_rows.find({target.row_start, target.rows});
    if (match == by_rows.end()) return graph_error("row-sharded add source is missing");
    const RowShardPlacement& addend = *match->second;
    // Odd columns are refused because the word count below is bytes / 4.
    if (addend.columns != target.columns || target.columns % 2 != 0) {
      return graph_error("row-sharded add inputs have incompatible columns");
    }
    // Even columns make the shard a whole number of 32-bit words.
    const std::uint64_t bytes = std::uint64_t{target.rows} * target.columns * 2;
    // A source on the destination's own tile is read in place; the `received` set stages a source
    // tensor only once per receiving tile, even when several destinations there add it.
    if (addend.tile != target.tile && received.emplace(addend.tensor.value, target.tile).second) {
      // Checked before staging.next, so an oversized shard never takes staging space.
      if (bytes > EXCHANGE_WINDOW_BYTES) {
        return graph_error("row-sharded add source exceeds the exchange window");
      }
      OVU_ASSIGN_OR_RETURN(const std::uint32_t address, staging.next(target.tile, bytes));
      const auto size = static_cast<std::uint32_t>(bytes);
      exchange.transfers.push_back(
          {.source_tile = addend.tile, .destination_tile = target.tile, .tensor = addend.tensor, .bytes = size});
      schedule.allocations.push_back(
          planning::staging_allocation(addend.tensor, target.tile, address, size, exchange_phase));
    }
    // On a remote tile the kernel names the source tensor, whose staged copy was allocated on this
    // tile under the same tensor id.
    compute.commands.push_back(add_command(target, addend.tensor, static_cast<std::uint32_t>(bytes / 4)));
  }
  // The exchange phase must precede the compute phase so that each received buffer is written
  // before the add reads it.
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  transaction.commit();
  planning::stage_event("row-sharded add", "add", schedule, exchange_phase, transaction_start);
  // The destination placements are returned unchanged because the add writes into them in place.
  return destination;
}

}  // namespace ovu
