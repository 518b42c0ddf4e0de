#pragma once
// Display names of a plan's tensors and operations. A schedule carries only numbers; when it was
// compiled from a graph, the graph knows what the numbers stand for.
#include <map>
#include <string>

#include "ovu/graph.hpp"
#include "ovu/schedule.hpp"

namespace ovu::inspect {

struct PlanNames {
  std::map<TensorId, std::string> tensors{};
  std::map<OpId, std::string> operations{};

  // The graph's own names: tensor and operation ids are indices into its lists.
  [[nodiscard]] static PlanNames from_graph(const Graph& graph);

  bool operator==(const PlanNames&) const = default;
};

}  // namespace ovu::inspect
