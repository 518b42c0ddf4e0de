/*
 * Turns a graph into a `Schedule`. After the graph and options are checked, each tensor gets a
 * layout over the first tiles, about one tile per 1024 bytes and at most `tile_count`. Then each
 * op, in graph order, yields an exchange phase when an input's layout differs from its output's,
 * followed by a compute phase with one kernel command per output tile. `validate_transfers` checks
 * each phase's transfers first, and `input_transfers` rejects shares that are not whole 4-byte
 * words. Memory planning places allocations over those phases, and the schedule keeps each tile's
 * peak SRAM reach.
 */
#include "ovu/compile.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/kernels.hpp"
#include "ovu/log.hpp"
#include "ovu/memory/plan.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/overloaded.hpp"

namespace ovu {

namespace {

constexpr std::string_view LOG_TARGET = "ovu_compiler";
// Every layout gets this alignment, and each kernel command's specialization key carries it on.
constexpr std::uint32_t LAYOUT_ALIGNMENT = 16;
// A tensor wants one tile per started 1024 bytes: 3000 bytes gives ceil(3000 / 1024) = 3 tiles.
constexpr std::uint64_t BYTES_PER_TILE_SHARE = 1024;
// Tensors with at least this many elements get 6 workers in `worker_count`, smaller ones 1.
constexpr std::uint64_t MULTI_WORKER_ELEMENTS = 96;
constexpr std::uint32_t EXCHANGE_WORD_BYTES = 4;

// Transfers that bring each input share to the output tiles that do not hold it. Every
// layout starts at tile 0, so output position i takes input position i modulo the
// input's tile count.
Result<std::vector<Transfer>> input_transfers(const Graph& graph, const Op& op, const std::vector<Layout>& layouts) {
  // Layouts and tensors are both indexed by the id's value, so `layouts` must be built in the
  // order of `graph.tensors`, as `compile` builds it.
  const Layout& out = layouts[op.output.value];
  std::vector<Transfer> transfers;
  for (TensorId input : op.inputs) {
    const Layout& in = layouts[input.value];
    // Same tiles and same sharding mean each output tile already holds the share it needs.
    if (in.tiles == out.tiles && in.sharding == out.sharding) continue;
    const Tensor& tensor = graph.tensors[input.value];
    // Every transfer of this input carries the same size: the share one tile holds under the
    // input's layout.
    OVU_ASSIGN_OR_RETURN(const std::uint32_t bytes, local_bytes(tensor, in));
    for (std::size_t i = 0; i < out.tiles.size(); ++i) {
      // Input on 2 tiles, output on 5: positions 0 to 4 take sources 0, 1, 0, 1, 0. Positions 0
      // and 1 are skipped because source equals destination, which leaves 0→2, 1→3 and 0→4.
      const std::uint16_t source = in.tiles[i % in.tiles.size()];
      const std::uint16_t destination = out.tiles[i];
      if (source == destination) continue;
      // The exchange moves whole 4-byte words; say so here, where the tensor and its split are
      // known, rather than when the schedule is lowered.
      if (bytes % EXCHANGE_WORD_BYTES != 0) {
        return graph_error(fmt::format("tensor {} ({} bytes) splits into {}-byte shares over {} tiles, which the "
                                       "exchange cannot send: shares must be whole 4-byte words",
                                       tensor.name, tensor.elements() * dtype_size(tensor.dtype), bytes,
                                       in.tiles.size()));
      }
      transfers.push_back(Transfer{source, destination, input, bytes});
    }
  }
  return transfers;
}

// Emits one command per output tile. Each command takes the op's whole input list, and its key is
// built from the op kind, output shape, worker count and layout alignment.
Phase compute_phase(const Graph& graph, const Op& op, const Layout& out) {
  const Tensor& output = graph.tensors[op.output.value];
  Phase::Compute compute{op.id, {}};
  compute.commands.reserve(out.tiles.size());
  for (std::size_t i = 0; i < out.tiles.size(); ++i) {
    // Only the last tile's command takes the tail role: with 3 tiles the roles are body, body,
    // tail.
    const bool last = i + 1 == out.tiles.size();
    compute.commands.push_back(KernelCommand{
        out.tiles[i],
        op.output,
        op.inputs,
        {},
        SpecializationKey{std::string(operation_name(op.kind)), output.shape, worker_count(output),
                          std::string(last ? kernels::ROLE_TAIL : kernels::ROLE_BODY), out.alignment},
        {},
    });
  }
  return compute;
}

// Each op's exchange phase, if it has transfers, comes directly before its compute phase. The
// first failing op stops the whole build.
Result<std::vector<Phase>> build_phases(const Graph& graph, const std::vector<Layout>& layouts) {
  std::vector<Phase> phases;
  for (const Op& op : graph.ops) {
    OVU_ASSIGN_OR_RETURN(std::vector<Transfer> transfers, input_transfers(graph, op, layouts));
    if (!transfers.empty()) {
      OVU_TRY(validate_transfers(transfers));
      phases.emplace_back(Phase::Exchange{std::move(transfers)});
    }
    phases.push_back(compute_phase(graph, op, layouts[op.output.value]));
  }
  return phases;
}

// Peak per tile: the highest byte any allocation reaches above the lowest usable address.
std::map<std::uint16_t, std::uint32_t> peak_sram(const std::vector<Allocation>& allocations,
                                                 const CompilerOptions& options) {
  // With options that pass `validate_options`, every arena starts at or past `exchange_limit`,
  // which lies above `exchange_base`, so this is `exchange_base`.
  const std::uint32_t memory_base = std::min(options.data_arenas.front().base, options.exchange_base);
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (const Allocation& a : allocations) {
    // With base 0x50000, an allocation at 0x50100 of 0x100 bytes reaches 0x200.
    const std::uint32_t reach = a.address + a.size - memory_base;  // in range: regions lie inside the arenas
    // The first allocation of a tile sets its peak, and later ones only raise it.
    auto [it, inserted] = peaks.try_emplace(a.tile, reach);
    if (!inserted) it->second = std::max(it->second, reach);
  }
  return peaks;
}

}  // namespace

// An overflowing byte count saturates, which gives all `tile_count` tiles. A zero-byte tensor
// still gets 1 tile, and so does `tile_count` 0, because the count is clamped to at least 1. The
// layout always uses tiles 0 to count − 1.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::uint64_t bytes = checked_mul<std::uint64_t>(tensor.elements(), dtype_size(tensor.dtype))
                                  .value_or(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t wanted = ceil_div(bytes, BYTES_PER_TILE_SHARE);
  const auto count = static_cast<std::uint16_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, tile_count)));
  Layout layout{tensor.id, {}, Sharding::Replicated, LAYOUT_ALIGNMENT};
  layout.tiles.reserve(count);
  for (std::uint16_t t = 0; t < count; ++t) layout.tiles.push_back(t);
  const std::size_t rank = tensor.shape.size();
  // Rank-2 weights split by columns, other rank-2 tensors by rows, and anything above rank 2 by
  // heads. Ranks 0 and 1 stay replicated.
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  }
  return layout;
}

std::string_view operation_name(const OpKind& kind) {
  switch (kind.tag()) {
    case OpKindTag::MatMul: return kernels::MATMUL;
    case OpKindTag::Add: return kernels::ADD;
    case OpKindTag::Mul: return kernels::MUL;
    case OpKindTag::Reshape: return kernels::RESHAPE;
    case OpKindTag::Transpose: return kernels::TRANSPOSE;
    case OpKindTag::LayerNorm: return kernels::LAYER_NORM;
    case OpKindTag::Softmax: return kernels::SOFTMAX;
    case OpKindTag::Gelu: return kernels::GELU;
  }
  // Reached only for a tag outside the switch's cases.
  return kernels::MATMUL;
}

// 95 elements give 1 worker, and 96 give 6.
std::uint8_t worker_count(const Tensor& tensor) { return tensor.elements() >= MULTI_WORKER_ELEMENTS ? 6 : 1; }

Status validate_transfers(const std::vector<Transfer>& transfers) {
  // Reports what a scan in transfer order meets first: an invalid transfer, or the first
  // transfer whose (tensor, destination) an earlier one already delivered. Sorting the pairs
  // with their positions finds that repeat without a node per transfer.
  const auto invalid = std::ranges::find_if(
      transfers, [](const Transfer& t) { return t.source_tile == t.destination_tile || t.bytes == 0; });
  // Equals `transfers.size()` when no transfer is invalid.
  const std::size_t first_invalid = static_cast<std::size_t>(invalid - transfers.begin());
  std::vector<std::tuple<TensorId, std::uint16_t, std::size_t>> delivered;
  delivered.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    delivered.emplace_back(transfers[i].tensor, transfers[i].destination_tile, i);
  }
  // Tuples sort by tensor, then destination, then position. In a run of equal pairs the first
  // entry is therefore the earliest delivery and each later entry is a repeat. For positions
  // 0:(t1, d2), 1:(t1, d3), 2:(t1, d2) the sorted order is (t1, d2, 0), (t1, d2, 2), (t1, d3, 1),
  // so the repeat is at 2.
  std::ranges::sort(delivered);
  std::size_t first_repeat = transfers.size();
  for (std::size_t i = 1; i < delivered.size(); ++i) {
    const auto& [tensor, tile, position] = delivered[i];
    if (tensor == std::get<0>(delivered[i - 1]) && tile == std::get<1>(delivered[i - 1])) {
      first_repeat = std::min(first_repeat, position);
    }
  }
  // When the first invalid transfer comes at or before the first repeat, the invalid message wins.
  if (first_invalid < transfers.size() && first_invalid <= first_repeat) return graph_error("invalid exchange transfer");
  if (first_repeat < transfers.size()) return graph_error("multiple sends target one tensor region in an epoch");
  return {};
}

Status validate_options(const CompilerOptions& options) {
  // One fixed message covers every cause; the note names the condition that failed.
  const auto invalid = [](std::string note) { return graph_error("invalid compiler options", std::move(note)); };
  // The checks run in a fixed order, and only the first failure is reported.
  if (options.tile_count == 0) return invalid("the tile count is 0");
  if (options.exchange_base < EXCHANGE_WINDOW_BASE) {
    return invalid(fmt::format("exchange base 0x{:x} lies below 0x{:x}", options.exchange_base, EXCHANGE_WINDOW_BASE));
  }
  if (options.exchange_limit > EXCHANGE_WINDOW_LIMIT) {
    return invalid(
        fmt::format("exchange limit 0x{:x} lies past 0x{:x}", options.exchange_limit, EXCHANGE_WINDOW_LIMIT));
  }
  if (options.exchange_base >= options.exchange_limit) {
    return invalid(fmt::format("exchange base 0x{:x} is not below exchange limit 0x{:x}", options.exchange_base,
                               options.exchange_limit));
  }
  if (options.data_arenas.empty()) return invalid("there is no data arena");
  for (std::size_t i = 0; i < options.data_arenas.size(); ++i) {
    const MemoryArena& arena = options.data_arenas[i];
    if (arena.base >= arena.limit) {
      return invalid(fmt::format("data arena {} [0x{:x}, 0x{:x}) is empty", i, arena.base, arena.limit));
    }
    if (arena.base < options.exchange_limit) {
      return invalid(fmt::format("data arena {} starts at 0x{:x}, below the end of the exchange window at 0x{:x}", i,
                                 arena.base, options.exchange_limit));
    }
    if (i > 0) {
      const MemoryArena& previous = options.data_arenas[i - 1];
      // Arenas must be ascending and must not overlap. One may start exactly where the previous
      // one ends.
      if (arena.base <= previous.base || arena.base < previous.limit) {
        return invalid(fmt::format("data arena {} starts at 0x{:x}, before data arena {} [0x{:x}, 0x{:x}) ends", i,
                                   arena.base, i - 1, previous.base, previous.limit));
      }
    }
    // Home regions are placed anywhere in an arena: one reaching past tile SRAM would place data
    // that no tile holds.
    if (arena.limit > OVU21_MAX_DATA_LIMIT) {
      return invalid(fmt::format("data arena {} ends at 0x{:x}, past the end of tile SRAM at 0x{:x}", i, arena.limit,
                                 OVU21_MAX_DATA_LIMIT));
    }
  }
  return {};
}

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  OVU_EVENT(log::Level::Info, LOG_TARGET, "compiling graph", log::field("operations", graph.ops.size()),
            log::field("tensors", graph.tensors.size()), log::field("tiles", options.tile_count));
  // The graph is validated before the options, so a graph fault is reported even when the options
  // are bad too.
  OVU_TRY(graph.validate());
  OVU_TRY(validate_options(options));

  std::vector<Layout> layouts;
  layouts.reserve(graph.tensors.size());
  // Built in tensor order, so `layouts[id.value]` finds each tensor's layout in `input_transfers`
  // and `build_phases`.
  for (const Tensor& tensor : graph.tensors) layouts.push_back(choose_layout(tensor, options.tile_count));

  OVU_ASSIGN_OR_RETURN(std::vector<Phase> phases, build_phases(graph, layouts));
  OVU_ASSIGN_OR_RETURN(std::vector<Allocation> allocations, plan_memory(graph, layouts, phases, options));

  std::map<std::uint16_t, std::uint32_t> peaks = peak_sram(allocations, options);
  std::uint32_t peak_bytes = 0;
  // Only the highest peak over all tiles is logged; it stays 0 when there are no allocations. The
  // schedule keeps the per-tile map.
  for (const auto& [tile, peak] : peaks) peak_bytes = std::max(peak_bytes, peak);
  OVU_EVENT(log::Level::Debug, LOG_TARGET, "planned tile SRAM", log::field("peak_bytes", peak_bytes));

  Schedule schedule{std::move(layouts), std::move(phases), std::move(allocations), options.tile_count, std::move(peaks)};
  OVU_EVENT(log::Level::Info, LOG_TARGET, "graph compilation completed", log::field("phases", schedule.phases.size()),
            log::field("allocations", schedule.allocations.size()), log::field("peak_bytes", peak_bytes));
  return schedule;
}

std::ostream& operator<<(std::ostream& os, const CompilerOptions& options) {
  return debug::Record(os, "CompilerOptions")
      .field("tile_count", options.tile_count)
      .field("exchange_base", options.exchange_base)
      .field("exchange_limit", options.exchange_limit)
      .field("data_arenas", options.data_arenas)
      .finish();
}

}  // namespace ovu
