/*
 * Moves row-major block pieces to the tiles that process them and runs one kernel command per
 * piece. stage_pieces packs each remote piece into its receiving tile's exchange window and starts
 * a new round when that window fills. append_block_piece_rounds then emits an exchange phase and a
 * compute phase per round. Its bindings name a piece's rows inside its block and its destination
 * inside the output owner. split_for_transfer cuts pieces into parts of at most one transfer, the
 * size staging relies on. Each piece takes two numbers from the caller's tensor counter.
 */
#include "layer/block_pieces.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/schedule_editing.hpp"
#include "common/staging.hpp"
#include "ovu/kernels.hpp"
#include "ovu/memory/tile_map.hpp"

namespace ovu::layer {

namespace {

constexpr std::uint32_t COMMAND_ALIGNMENT = 8;

// Two bytes per element across the whole block width: 8 rows of a 64-column block are 1024 bytes.
std::uint32_t piece_bytes(const BlockPiece& piece) {
  return std::uint32_t{piece.rows} * piece.block->columns * 2;
}

// A name for bytes inside `owner`'s storage: its empty lifetime reserves nothing.
Allocation binding(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::uint64_t phase,
                   TensorId owner) {
  Allocation allocation = planning::home_allocation(tensor, tile, address, size, phase, phase);
  allocation.alias_of = owner;
  return allocation;
}

// The allocations of `schedule` that may meet a receive buffer of a round appended from now on:
// those live in the exchange window at or after the schedule's end. What the rounds add
// themselves cannot: bindings have empty lifetimes and a round's buffers are read before the next
// round's exchange phase. Read once, so that each round checks its buffers against these alone.
std::vector<Allocation> window_data_after(const Schedule& schedule) {
  const std::uint64_t from = schedule.phases.size();
  std::vector<Allocation> found;
  for (const Allocation& a : schedule.allocations) {
    // The phase range from the schedule's end to RESIDENT catches anything still live from then
    // on; the address test keeps only what intersects the window.
    if (lifetimes_overlap(from, RESIDENT, a.live_from, a.live_until) && a.address < EXCHANGE_WINDOW_LIMIT &&
        std::uint64_t{a.address} + a.size > EXCHANGE_WINDOW_BASE) {
      found.push_back(a);
    }
  }
  return found;
}

// Where each remote piece is received: its round and its address in the receiving tile's window.
struct Staged {
  std::uint64_t round = 0;
  std::uint32_t address = 0;
};

// Each receiving tile has its own cursor, so tiles fill rounds independently, and `rounds` ends as
// the largest count any tile needs.
std::vector<Staged> stage_pieces(const std::vector<BlockPiece>& pieces, std::uint64_t& rounds) {
  struct Cursor {
    std::uint64_t round = 0;
    std::uint32_t end = EXCHANGE_WINDOW_BASE;
  };
  std::map<std::uint16_t, Cursor> cursors;
  std::vector<Staged> staged(pieces.size());
  // Local pieces are skipped and keep round 0, so pieces that are all local still give one round,
  // with no transfers.
  rounds = pieces.empty() ? 0 : 1;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const BlockPiece& piece = pieces[i];
    if (piece.block->tile == piece.tile) continue;
    Cursor& cursor = cursors[piece.tile];
    // A piece is at most one transfer, far less than the window, so it always fits a new round.
    std::uint32_t address =
        (cursor.end + planning::STAGING_ALIGNMENT - 1) / planning::STAGING_ALIGNMENT * planning::STAGING_ALIGNMENT;
    // When the aligned piece would cross the window limit, that tile moves to its next round and
    // restarts at the window base.
    if (address + piece_bytes(piece) > EXCHANGE_WINDOW_LIMIT) {
      ++cursor.round;
      address = EXCHANGE_WINDOW_BASE;
    }
    cursor.end = address + piece_bytes(piece);
    staged[i] = {cursor.round, address};
    rounds = std::max(rounds, cursor.round + 1);
  }
  return staged;
}

}  // namespace

// Whole rows of two-byte values per transfer, capped to fit 16 bits; zero columns give zero.
std::uint16_t rows_per_transfer(std::uint16_t columns) {
  if (columns == 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(MAX_TRANSFER_BYTES / (std::uint32_t{columns} * 2), 0xFFFF));
}

std::vector<BlockPiece> split_for_transfer(const BlockPiece& piece) {
  // At least one row per part even when one row exceeds a transfer, so the loop always advances;
  // zero rows yield no parts.
  const std::uint16_t most = std::max<std::uint16_t>(rows_per_transfer(piece.block->columns), 1);
  std::vector<BlockPiece> parts;
  for (std::uint16_t done = 0; done < piece.rows;) {
    BlockPiece part = piece;
    part.first_row = static_cast<std::uint16_t>(piece.first_row + done);
    part.rows = std::min<std::uint16_t>(most, static_cast<std::uint16_t>(piece.rows - done));
    // Each part's output moves down by the rows already taken, measured in the output's row pitch,
    // not the block's.
    part.output_address = piece.output_address + std::uint32_t{done} * piece.output_row_bytes;
    parts.push_back(std::move(part));
    done = static_cast<std::uint16_t>(done + part.rows);
  }
  return parts;
}

Result<std::vector<std::uint64_t>> append_block_piece_rounds(Schedule& schedule, std::uint64_t& next_tensor,
                                                             const std::vector<BlockPiece>& pieces) {
  std::uint64_t rounds = 0;
  const std::vector<Staged> staged = stage_pieces(pieces, rounds);
  std::vector<std::vector<std::size_t>> by_round(rounds);
  for (std::size_t i = 0; i < pieces.size(); ++i) by_round[staged[i].round].push_back(i);

  const std::vector<Allocation> window_data = window_data_after(schedule);
  std::vector<std::uint64_t> compute_phases;
  for (const std::vector<std::size_t>& round : by_round) {
    const std::uint64_t exchange_phase = schedule.phases.size();
    const std::uint64_t compute_phase = exchange_phase + 1;
    planning::StagingArea window =
        planning::StagingArea::of(window_data, schedule.tile_count, exchange_phase, "C16 block piece");
    Phase::Exchange exchange;
    Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
    compute.commands.reserve(round.size());
    for (const std::size_t i : round) {
      const BlockPiece& piece = pieces[i];
      const BlockPlacement& block = *piece.block;
      const std::uint32_t bytes = piece_bytes(piece);
      // Rows of a row-major block are contiguous; the block's own allocation bounds them.
      const TensorId source{next_tensor++};
      // Every piece, local or remote, gets a source binding on the block's tile; a local piece's
      // command reads it in place.
      schedule.allocations.push_back(binding(source, block.tile,
                                             block.address + std::uint32_t{piece.first_row} * block.columns * 2, bytes,
                                             exchange_phase, block.tensor));
      if (block.tile != piece.tile) {
        // A failed claim returns its error from this call.
        OVU_TRY(window.claim(piece.tile, staged[i].address, bytes));
        exchange.transfers.push_back(
            {.source_tile = block.tile, .destination_tile = piece.tile, .tensor = source, .bytes = bytes});
        schedule.allocations.push_back(
            planning::staging_allocation(source, piece.tile, staged[i].address, bytes, exchange_phase));
      }
      const TensorId output{next_tensor++};
      schedule.allocations.push_back(binding(output, piece.tile, piece.output_address,
                                             std::uint32_t{piece.rows} * piece.output_row_bytes, compute_phase,
                                             piece.output_owner));
      std::vector<std::uint32_t> arguments{piece.rows};
      arguments.insert(arguments.end(), piece.argument_tail.begin(), piece.argument_tail.end());
      // The row count leads the arguments; with reads_destination the first input is the output
      // binding, so the kernel reads its destination too.
      compute.commands.push_back({.tile = piece.tile,
                                  .output = output,
                                  .inputs = {piece.reads_destination ? output : source, source},
                                  .arguments = std::move(arguments),
                                  .specialization = {.operation = piece.operation,
                                                     .shape = {piece.rows, piece.shape_columns},
                                                     .worker_count = kernels::PLANNER_WORKERS,
                                                     .role = piece.role,
                                                     .alignment = COMMAND_ALIGNMENT},
                                  .metadata = piece.metadata});
    }
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
    compute_phases.push_back(compute_phase);
  }
  // One compute phase index per round, in order; no pieces give no phases and an empty list.
  return compute_phases;
}

}  // namespace ovu::layer
