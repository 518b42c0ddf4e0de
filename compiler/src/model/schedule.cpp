/*
 * Writes the schedule model's types as debug text. Id wrappers print as TensorId(n) and OpId(n),
 * and Sharding prints by enumerator name. Each structure becomes a debug::Record listing its
 * fields by name, and nested values go through the operators of their own types. A Schedule record
 * therefore nests its layouts, phases and allocations through the operators above it, showing the
 * whole plan in one record.
 */
#include "ovu/schedule.hpp"

#include "ovu/debug.hpp"
#include "ovu/overloaded.hpp"

namespace ovu {

// An id of 3 prints as TensorId(3), and an op id of 3 as OpId(3).
std::ostream& operator<<(std::ostream& os, TensorId id) { return os << "TensorId(" << id.value << ')'; }
std::ostream& operator<<(std::ostream& os, OpId id) { return os << "OpId(" << id.value << ')'; }

std::ostream& operator<<(std::ostream& os, Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated: return os << "Replicated";
    case Sharding::Rows: return os << "Rows";
    case Sharding::Columns: return os << "Columns";
    case Sharding::Heads: return os << "Heads";
  }
  // Reached only for a value outside the four enumerators.
  return os << "Sharding(?)";
}

std::ostream& operator<<(std::ostream& os, const Layout& value) {
  return debug::Record(os, "Layout")
      .field("tensor", value.tensor)
      .field("tiles", value.tiles)
      .field("sharding", value.sharding)
      .field("alignment", value.alignment)
      .finish();
}

// Names the tensor a transfer carries, the tiles it leaves and reaches, and its size in bytes.
std::ostream& operator<<(std::ostream& os, const Transfer& value) {
  return debug::Record(os, "Transfer")
      .field("source_tile", value.source_tile)
      .field("destination_tile", value.destination_tile)
      .field("tensor", value.tensor)
      .field("bytes", value.bytes)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const SpecializationKey& value) {
  return debug::Record(os, "SpecializationKey")
      .field("operation", value.operation)
      .field("shape", value.shape)
      .field("worker_count", value.worker_count)
      .field("role", value.role)
      .field("alignment", value.alignment)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const KernelCommand& value) {
  return debug::Record(os, "KernelCommand")
      .field("tile", value.tile)
      .field("output", value.output)
      .field("inputs", value.inputs)
      .field("arguments", value.arguments)
      .field("specialization", value.specialization)
      .field("metadata", value.metadata)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const Phase& value) {
  // A phase holds either an exchange, printed with its transfers, or a compute step, printed with
  // its op and kernel commands; the record is named after the alternative, not Phase.
  return std::visit(Overloaded{
                        [&](const Phase::Exchange& e) -> std::ostream& {
                          return debug::Record(os, "Exchange").field("transfers", e.transfers).finish();
                        },
                        [&](const Phase::Compute& c) -> std::ostream& {
                          return debug::Record(os, "Compute").field("op", c.op).field("commands", c.commands).finish();
                        },
                    },
                    value.value());
}

std::ostream& operator<<(std::ostream& os, const AllocationKind& value) {
  // A kind with a staging phase prints as an ExchangeStaging record holding that phase; a kind
  // without one prints as the bare word Home.
  if (auto phase = value.staging_phase()) {
    return debug::Record(os, "ExchangeStaging").field("phase", *phase).finish();
  }
  return os << "Home";
}

std::ostream& operator<<(std::ostream& os, const Allocation& value) {
  // The record is kept in a variable so the optional alias_of field can be added conditionally
  // before finish closes it.
  debug::Record record(os, "Allocation");
  record.field("tensor", value.tensor)
      .field("tile", value.tile)
      .field("address", value.address)
      .field("size", value.size)
      .field("live_from", value.live_from)
      .field("live_until", value.live_until)
      .field("kind", value.kind);
  // alias_of appears only when set, so an allocation without an alias prints no such field at all.
  if (value.alias_of) record.field("alias_of", *value.alias_of);
  return record.finish();
}

std::ostream& operator<<(std::ostream& os, const BlockPlacement& value) {
  // A placement is printed with the block's row and column indices and its row and column ranges
  // as start and count, along with the tile and address it occupies.
  return debug::Record(os, "BlockPlacement")
      .field("tensor", value.tensor)
      .field("tile", value.tile)
      .field("address", value.address)
      .field("block_row", value.block_row)
      .field("block_column", value.block_column)
      .field("row_start", value.row_start)
      .field("rows", value.rows)
      .field("column_start", value.column_start)
      .field("columns", value.columns)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const MemoryArena& value) {
  return debug::Record(os, "MemoryArena").field("base", value.base).field("limit", value.limit).finish();
}

std::ostream& operator<<(std::ostream& os, const Schedule& value) {
  // tile_count and peak_sram are printed as plain values after the three nested lists.
  return debug::Record(os, "Schedule")
      .field("layouts", value.layouts)
      .field("phases", value.phases)
      .field("allocations", value.allocations)
      .field("tile_count", value.tile_count)
      .field("peak_sram", value.peak_sram)
      .finish();
}

}  // namespace ovu
