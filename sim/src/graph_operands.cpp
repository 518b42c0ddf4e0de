/*
 * Walks every compute phase of a schedule and checks, for each graph-compiler kernel command, that
 * its tile holds enough of each input tensor. OperandCheck indexes the layouts by tensor and the
 * allocations through AllocationIndex when it is built. run then visits phases and commands in
 * order and stops at the first shortfall. An operand read share by share passes when it is laid
 * out like the output. Any other operand must be held whole, either as a staging copy live in that
 * phase or as the tile's home allocation.
 */
#include "graph_operands.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "ovu/kernels.hpp"
#include "ovu/lowering/allocation_index.hpp"

namespace ovu::sim::detail {

namespace {

bool is_graph_kernel(std::string_view name) {
  static constexpr std::array<std::string_view, 8> GRAPH_KERNELS = {
      kernels::MATMUL,     kernels::ADD,     kernels::MUL,     kernels::RESHAPE,
      kernels::TRANSPOSE, kernels::LAYER_NORM, kernels::SOFTMAX, kernels::GELU};
  // Commands for any other operation are not checked.
  return std::ranges::find(GRAPH_KERNELS, name) != GRAPH_KERNELS.end();
}

// Kernels that read an operand laid out like their output one share at a time.
bool reads_by_share(std::string_view name, std::size_t operand) {
  // Only operand 0 of matmul is read by share; for the listed element- and row-wise kernels every
  // operand is.
  if (name == kernels::MATMUL) return operand == 0;
  return name == kernels::ADD || name == kernels::MUL || name == kernels::GELU || name == kernels::LAYER_NORM ||
         name == kernels::SOFTMAX;
}

class OperandCheck {
 public:
  explicit OperandCheck(const Schedule& schedule) : schedule_(schedule), index_(schedule.allocations) {
    for (const Layout& layout : schedule.layouts) layouts_.emplace(layout.tensor, &layout);
  }

  Status run() const {
    for (std::uint64_t p = 0; p < schedule_.phases.size(); ++p) {
      const auto* compute = schedule_.phases[p].compute();
      if (compute == nullptr) continue;
      for (const KernelCommand& c : compute->commands) OVU_TRY(check(p, c));
    }
    return {};
  }

 private:
  Status check(std::uint64_t p, const KernelCommand& c) const {
    const std::string& name = c.specialization.operation;
    if (!is_graph_kernel(name)) return {};
    const Layout* out = layout(c.output);
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      const Layout* in = layout(c.inputs[i]);
      if (out == nullptr || in == nullptr) continue;  // not a compiled graph tensor
      // Share-wise reading passes only when both the tile set and the sharding match the output.
      // Otherwise the operand falls through to the whole-tensor check.
      if (reads_by_share(name, i) && in->tiles == out->tiles && in->sharding == out->sharding) continue;
      OVU_TRY(check_whole(p, c, i, *in));
    }
    return {};
  }

  Status check_whole(std::uint64_t p, const KernelCommand& c, std::size_t operand, const Layout& in) const {
    const TensorId tensor = c.inputs[operand];
    // The whole tensor: one share when replicated, else every tile's share.
    std::uint64_t whole = 0;
    for (std::uint16_t t : in.tiles) {
      if (const Allocation* home = index_.home(tensor, t)) {
        // A replicated tensor's whole size is its largest share; any other sharding sums the
        // shares, so four 256-byte shares make 1024. Tiles without a home allocation add nothing.
        whole = in.sharding == Sharding::Replicated ? std::max<std::uint64_t>(whole, home->size) : whole + home->size;
      }
    }
    const Allocation* held = read_from(tensor, c.tile, p);
    const std::uint64_t holds = held == nullptr ? 0 : held->size;
    // Only sizes are compared. A region at least as large as the whole passes, and a tensor with
    // no home on any of its tiles (whole 0) passes.
    if (holds >= whole) return {};
    const std::string part =
        held == nullptr ? std::string("none of it")
                        : fmt::format("{} of its {} bytes, one share of its {} layout over {} tiles", holds, whole,
                                      fmt::streamed(in.sharding), in.tiles.size());
    return std::unexpected(SimError{
        SimErrorKind::Incomplete,
        fmt::format("phase {}, tile {}: kernel \"{}\" reads all of tensor {} (operand {}), but the tile holds {}; "
                    "{} bytes are missing",
                    p, c.tile, c.specialization.operation, tensor.value, operand, part, whole - holds),
        p, c.tile});
  }

  // The region a compute phase reads on a tile: a staged copy received for it, else home.
  const Allocation* read_from(TensorId tensor, std::uint16_t tile, std::uint64_t p) const {
    for (const Allocation* a : index_.at(tensor, tile)) {
      // A staging region serves only phases after live_from and up to live_until: live_from 2 and
      // live_until 5 serve phases 3 to 5. The first match in index order wins.
      if (a->kind.is_staging() && a->live_from < p && p <= a->live_until) return a;
    }
    return index_.home(tensor, tile);
  }

  const Layout* layout(TensorId tensor) const {
    const auto found = layouts_.find(tensor);
    return found == layouts_.end() ? nullptr : found->second;
  }

  const Schedule& schedule_;
  AllocationIndex index_;
  std::unordered_map<TensorId, const Layout*> layouts_;
};

}  // namespace

// Builds the indexes afresh for each call.
Status check_graph_operands(const Schedule& schedule) { return OperandCheck(schedule).run(); }

}  // namespace ovu::sim::detail
