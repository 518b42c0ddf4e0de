#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "ovu/checked.hpp"
#include "ovu/memory/plan.hpp"

#include "memory/tile_occupancy.hpp"

namespace ovu {

namespace {

constexpr std::uint32_t STAGING_ALIGNMENT = 16;

struct Lifetime {
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
};

// Lifetimes per tensor from the phase list: live from the producing compute phase (0 for
// inputs and weights) until one past the last phase that reads or sends it; outputs stay
// live to the end of the program.
std::vector<Lifetime> tensor_lifetimes(const Graph& graph, const std::vector<Phase>& phases) {
  std::vector<Lifetime> lifetimes(graph.tensors.size());
  auto extend = [&](TensorId tensor, std::uint64_t until) {
    if (tensor.value < lifetimes.size()) {
      lifetimes[tensor.value].live_until = std::max(lifetimes[tensor.value].live_until, until);
    }
  };
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = phases[p].exchange()) {
      for (const Transfer& t : exchange->transfers) extend(t.tensor, p + 1);
    } else if (const auto* compute = phases[p].compute(); compute != nullptr && compute->op.value < graph.ops.size()) {
      const Op& op = graph.ops[compute->op.value];
      if (op.output.value < lifetimes.size()) lifetimes[op.output.value].live_from = p;
      for (TensorId input : op.inputs) extend(input, p + 1);
    }
  }
  for (TensorId output : graph.outputs) extend(output, phases.size());
  // A tensor nothing reads is still written by its producer (or present at start): it
  // keeps at least the phase that writes it, so its bytes are never shared while written.
  for (Lifetime& lifetime : lifetimes) {
    if (lifetime.live_until <= lifetime.live_from) lifetime.live_until = lifetime.live_from + 1;
  }
  return lifetimes;
}

std::string address_overflow() { return "address overflow"; }

using memory::TileOccupancy;
// What each tile holds so far, indexed for first-fit placement.
using Occupancies = std::unordered_map<std::uint16_t, TileOccupancy>;

// First fit over the arenas in priority order; nullopt when none has room.
Result<std::optional<std::uint32_t>> first_fit(const TileOccupancy& occupancy, std::uint32_t size,
                                               std::uint64_t live_from, std::uint64_t live_until,
                                               std::uint32_t alignment, const std::vector<MemoryArena>& arenas) {
  for (const MemoryArena& arena : arenas) {
    OVU_ASSIGN_OR_RETURN(const auto address, occupancy.lowest_fit(arena, size, alignment, live_from, live_until));
    if (address) return address;
  }
  return std::optional<std::uint32_t>{};
}

std::string no_arena(std::uint16_t tile, std::uint32_t size, std::string_view label) {
  return fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, label);
}

// `allocate_region` against a tile's lasting index: adds the region to it and to `allocations`.
Status place(std::vector<Allocation>& allocations, TileOccupancy& occupancy, TensorId tensor, std::uint16_t tile,
             std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until, std::uint32_t alignment,
             const AllocationKind& kind, const std::vector<MemoryArena>& arenas, std::string_view label) {
  if (alignment == 0) return memory_error(fmt::format("alignment 0 allocating {}", label));
  OVU_ASSIGN_OR_RETURN(const auto address, first_fit(occupancy, size, live_from, live_until, alignment, arenas));
  if (!address) return memory_error(no_arena(tile, size, label));
  const Allocation allocation{tensor, tile, *address, size, live_from, live_until, kind};
  occupancy.add(allocation);
  allocations.push_back(allocation);
  return {};
}

Status place_home_regions(const Graph& graph, const std::vector<Layout>& layouts,
                          const std::vector<Lifetime>& lifetimes, const CompilerOptions& options,
                          std::vector<Allocation>& allocations, Occupancies& by_tile) {
  // Layouts and lifetimes are indexed by the tensor's position, which `validate` ties to its id.
  for (std::size_t index = 0; index < graph.tensors.size(); ++index) {
    const Tensor& tensor = graph.tensors[index];
    const Layout& layout = layouts[index];
    OVU_ASSIGN_OR_RETURN(const std::uint32_t share, local_bytes(tensor, layout));
    if (layout.alignment == 0) return memory_error(fmt::format("alignment 0 allocating {}", tensor.name));
    const auto size = align_u32(share, layout.alignment);
    if (!size) return memory_error(address_overflow());
    const Lifetime& lifetime = lifetimes[index];
    for (std::uint16_t tile : layout.tiles) {
      OVU_TRY(place(allocations, by_tile[tile], tensor.id, tile, *size, lifetime.live_from, lifetime.live_until,
                    layout.alignment, AllocationKind::home(), options.data_arenas, tensor.name));
    }
  }
  return {};
}

Status place_staging_regions(const std::vector<Phase>& phases, const CompilerOptions& options,
                             std::vector<Allocation>& allocations, Occupancies& by_tile) {
  const std::vector<MemoryArena> window = {{options.exchange_base, options.exchange_limit}};
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    // Several transfers of one tensor into one tile in this phase share one buffer.
    std::set<std::pair<TensorId, std::uint16_t>> staged;
    for (const Transfer& t : exchange->transfers) {
      if (!staged.emplace(t.tensor, t.destination_tile).second) continue;
      const auto size = align_u32(t.bytes, STAGING_ALIGNMENT);
      if (!size) return memory_error(address_overflow());
      OVU_TRY(place(allocations, by_tile[t.destination_tile], t.tensor, t.destination_tile, *size, p, p + 1,
                    STAGING_ALIGNMENT, AllocationKind::exchange_staging(p), window,
                    fmt::format("tensor {} exchange staging", t.tensor.value)));
    }
  }
  return {};
}

}  // namespace

Result<std::uint32_t> local_bytes(const Tensor& tensor, const Layout& layout) {
  if (layout.tiles.empty()) return graph_error(fmt::format("layout of tensor {} lists no tiles", tensor.name));
  const auto bytes = checked_mul<std::uint64_t>(tensor.elements(), dtype_size(tensor.dtype));
  if (!bytes) return memory_error(fmt::format("tensor {} is too large for tile SRAM", tensor.name));
  const auto share = checked_cast<std::uint32_t>(ceil_div<std::uint64_t>(*bytes, layout.tiles.size()));
  if (!share) return memory_error(fmt::format("tensor {} is too large for tile SRAM", tensor.name));
  return *share;
}

Status allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile, TensorId tensor,
                       std::uint16_t tile, std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until,
                       std::uint32_t alignment, const AllocationKind& kind, const std::vector<MemoryArena>& arenas,
                       std::string_view label) {
  if (alignment == 0) return memory_error(fmt::format("alignment 0 allocating {}", label));
  // Looked up, not inserted: a failed call leaves the caller's map as it was.
  const auto found = by_tile.find(tile);
  const TileOccupancy occupancy = found == by_tile.end() ? TileOccupancy{} : TileOccupancy{found->second};
  OVU_ASSIGN_OR_RETURN(const auto address, first_fit(occupancy, size, live_from, live_until, alignment, arenas));
  if (!address) return memory_error(no_arena(tile, size, label));
  const Allocation allocation{tensor, tile, *address, size, live_from, live_until, kind};
  by_tile[tile].push_back(allocation);
  allocations.push_back(allocation);
  return {};
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                            const std::vector<Phase>& phases, const CompilerOptions& options) {
  if (layouts.size() != graph.tensors.size()) return graph_error("memory plan needs one layout per tensor");
  const std::vector<Lifetime> lifetimes = tensor_lifetimes(graph, phases);
  std::vector<Allocation> allocations;
  Occupancies by_tile;
  OVU_TRY(place_home_regions(graph, layouts, lifetimes, options, allocations, by_tile));
  OVU_TRY(place_staging_regions(phases, options, allocations, by_tile));
  return allocations;
}

}  // namespace ovu
