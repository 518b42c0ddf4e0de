/*
 * Renders a graph and a schedule as fixed-width text tables for the command line. print_graph
 * lists every tensor and every operation with their ids, names, kinds, shapes and links.
 * print_schedule prints phase and allocation counts by kind and the largest per-tile peak, then
 * hands off to print_phase_table for one row per phase. Small helpers turn kinds, lists of tensor
 * ids and sets of tiles into the strings these tables pad and align.
 */
#include "summary.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "ovu/compile.hpp"

namespace ovu::tool {

namespace {

// Goes through the stream operator of TensorKind, so the text matches what streaming the kind
// prints and fmt can pad it as a string.
std::string kind_name(TensorKind kind) {
  std::ostringstream os;
  os << kind;
  return os.str();
}

std::string op_kind_name(const OpKind& kind) { return std::string(operation_name(kind)); }

// Joins the raw id values with ", ": ids 3, 5 and 9 give "3, 5, 9", and an empty list gives an
// empty string.
std::string tensor_list(const std::vector<TensorId>& ids) {
  std::vector<std::uint64_t> values;
  values.reserve(ids.size());
  for (TensorId id : ids) values.push_back(id.value);
  return fmt::format("{}", fmt::join(values, ", "));
}

// "0-7" for a contiguous run, otherwise "n tiles".
std::string tile_span(const std::set<std::uint16_t>& tiles) {
  if (tiles.empty()) return "-";
  const std::uint16_t first = *tiles.begin();
  const std::uint16_t last = *tiles.rbegin();
  // A std::set is sorted and unique, so its tiles are contiguous exactly when last - first + 1
  // equals the count. For {4,5,6}, 6-4+1 = 3 gives "4-6"; for {4,6}, 3 ≠ 2 gives "2 tiles"; for
  // {7} it gives "7".
  if (static_cast<std::size_t>(last - first) + 1 == tiles.size()) {
    return first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
  }
  return fmt::format("{} tiles", tiles.size());
}

void print_phase_table(std::ostream& out, const Graph& graph, const Schedule& schedule) {
  fmt::print(out, "\n{:>5}  {:<8}  {:<34}  {:>9}  {}\n", "phase", "kind", "operation", "count", "tiles");
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase& phase = schedule.phases[p];
    std::set<std::uint16_t> tiles;
    // An exchange row names only the first transfer's tensor and spans the destination tiles, and
    // an empty exchange shows "-" for both; tensor ids index graph.tensors, and at() throws
    // std::out_of_range on an id past its end.
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& t : exchange->transfers) tiles.insert(t.destination_tile);
      const std::string what = exchange->transfers.empty()
                                   ? std::string("-")
                                   : graph.tensors.at(exchange->transfers.front().tensor.value).name;
      fmt::print(out, "{:>5}  {:<8}  {:<34}  {:>9}  -> {}\n", p, "exchange", what,
                 fmt::format("{} xfers", exchange->transfers.size()), tile_span(tiles));
    } else if (const auto* compute = phase.compute()) {
      for (const KernelCommand& c : compute->commands) tiles.insert(c.tile);
      const Op& op = graph.ops.at(compute->op.value);
      fmt::print(out, "{:>5}  {:<8}  {:<34}  {:>9}  {}\n", p, "compute",
                 fmt::format("{} ({})", op.name, op_kind_name(op.kind)),
                 fmt::format("{} cmds", compute->commands.size()), tile_span(tiles));
    }
  }
}

}  // namespace

void print_graph(std::ostream& out, const Graph& graph) {
  fmt::print(out, "graph: {} tensors, {} operations, outputs [{}]\n\n", graph.tensors.size(), graph.ops.size(),
             tensor_list(graph.outputs));
  fmt::print(out, "{:>4}  {:<22}  {:<12}  {:<12}  {}\n", "id", "tensor", "kind", "shape", "producer");
  for (const Tensor& t : graph.tensors) {
    fmt::print(out, "{:>4}  {:<22}  {:<12}  {:<12}  {}\n", t.id.value, t.name, kind_name(t.kind),
               format_shape(t.shape), t.producer ? fmt::format("op {}", t.producer->value) : std::string("-"));
  }
  fmt::print(out, "\n{:>4}  {:<22}  {:<12}  {:<12}  {}\n", "op", "operation", "kind", "inputs", "output");
  for (const Op& op : graph.ops) {
    fmt::print(out, "{:>4}  {:<22}  {:<12}  {:<12}  {}\n", op.id.value, op.name, op_kind_name(op.kind),
               tensor_list(op.inputs), op.output.value);
  }
}

void print_schedule(std::ostream& out, const Graph& graph, const Schedule& schedule) {
  // Compute phases are counted as all phases that are not exchanges, so the two printed counts
  // always add up to the phase total.
  const auto exchanges = std::ranges::count_if(schedule.phases, [](const Phase& p) { return p.is_exchange(); });
  const auto homes = std::ranges::count_if(schedule.allocations, [](const Allocation& a) { return a.kind.is_home(); });
  fmt::print(out, "schedule: {} tiles, {} phases ({} compute, {} exchange)\n", schedule.tile_count,
             schedule.phases.size(), schedule.phases.size() - static_cast<std::size_t>(exchanges), exchanges);
  fmt::print(out, "allocations: {} ({} home, {} exchange staging)\n", schedule.allocations.size(), homes,
             schedule.allocations.size() - static_cast<std::size_t>(homes));
  // Entries of peak_sram are printed with first as the tile and second as the bytes; max_element
  // keeps the first entry with the most bytes, and an empty peak_sram drops the line.
  const auto peak = std::ranges::max_element(schedule.peak_sram, {}, [](const auto& e) { return e.second; });
  if (peak != schedule.peak_sram.end()) {
    fmt::print(out, "largest per-tile peak: 0x{:x} bytes ({} bytes, tile {})\n", peak->second, peak->second,
               peak->first);
  }
  print_phase_table(out, graph, schedule);
}

}  // namespace ovu::tool
