#include <algorithm>

#include <fmt/format.h>

#include "ovu/checked.hpp"
#include "ovu/memory/plan.hpp"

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

// The first region on the tile whose lifetime and bytes both overlap the candidate.
const Allocation* first_conflict(const std::vector<Allocation>& placed, std::uint32_t candidate, std::uint32_t end,
                                 std::uint64_t live_from, std::uint64_t live_until) {
  for (const Allocation& a : placed) {
    if (!lifetimes_overlap(live_from, live_until, a.live_from, a.live_until)) continue;
    const std::uint64_t a_end = static_cast<std::uint64_t>(a.address) + a.size;
    if (candidate < a_end && a.address < end) return &a;
  }
  return nullptr;
}

std::string address_overflow() { return "address overflow"; }

Status place_home_regions(const Graph& graph, const std::vector<Layout>& layouts,
                          const std::vector<Lifetime>& lifetimes, const CompilerOptions& options,
                          std::vector<Allocation>& allocations, AllocationsByTile& by_tile) {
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
      OVU_TRY(allocate_region(allocations, by_tile, tensor.id, tile, *size, lifetime.live_from, lifetime.live_until,
                              layout.alignment, AllocationKind::home(), options.data_arenas, tensor.name));
    }
  }
  return {};
}

bool has_staging(const std::vector<Allocation>& placed, TensorId tensor, std::uint64_t phase) {
  const AllocationKind kind = AllocationKind::exchange_staging(phase);
  return std::ranges::any_of(placed, [&](const Allocation& a) { return a.tensor == tensor && a.kind == kind; });
}

Status place_staging_regions(const std::vector<Phase>& phases, const CompilerOptions& options,
                             std::vector<Allocation>& allocations, AllocationsByTile& by_tile) {
  const std::vector<MemoryArena> window = {{options.exchange_base, options.exchange_limit}};
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    for (const Transfer& t : exchange->transfers) {
      if (has_staging(by_tile[t.destination_tile], t.tensor, p)) continue;
      const auto size = align_u32(t.bytes, STAGING_ALIGNMENT);
      if (!size) return memory_error(address_overflow());
      OVU_TRY(allocate_region(allocations, by_tile, t.tensor, t.destination_tile, *size, p, p + 1, STAGING_ALIGNMENT,
                              AllocationKind::exchange_staging(p), window,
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
  static const std::vector<Allocation> nothing_placed;
  const auto found = by_tile.find(tile);
  const std::vector<Allocation>& placed = found == by_tile.end() ? nothing_placed : found->second;
  for (const MemoryArena& arena : arenas) {
    std::optional<std::uint32_t> candidate = align_u32(arena.base, alignment);
    while (candidate && *candidate < arena.limit) {
      const auto end = checked_add(*candidate, size);
      if (!end) return memory_error(address_overflow());
      if (*end > arena.limit) break;
      const Allocation* conflict = first_conflict(placed, *candidate, *end, live_from, live_until);
      if (conflict == nullptr) {
        const Allocation allocation{tensor, tile, *candidate, size, live_from, live_until, kind};
        by_tile[tile].push_back(allocation);
        allocations.push_back(allocation);
        return {};
      }
      // The conflict's end fits 32 bits (it was placed with a checked end). Rounding it up
      // past 32 bits lies beyond every arena limit: leave this arena for the next one.
      const auto conflict_end = checked_add(conflict->address, conflict->size);
      candidate = conflict_end ? align_u32(*conflict_end, alignment) : std::nullopt;
    }
  }
  return memory_error(fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, label));
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                            const std::vector<Phase>& phases, const CompilerOptions& options) {
  if (layouts.size() != graph.tensors.size()) return graph_error("memory plan needs one layout per tensor");
  const std::vector<Lifetime> lifetimes = tensor_lifetimes(graph, phases);
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  OVU_TRY(place_home_regions(graph, layouts, lifetimes, options, allocations, by_tile));
  OVU_TRY(place_staging_regions(phases, options, allocations, by_tile));
  return allocations;
}

}  // namespace ovu
