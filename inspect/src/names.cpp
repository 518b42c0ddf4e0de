/*
 * Copies each tensor's and operation's name from a graph into tables keyed by their ids.
 */
#include "ovu/inspect/names.hpp"

namespace ovu::inspect {

PlanNames PlanNames::from_graph(const Graph& graph) {
  PlanNames names;
  for (const Tensor& tensor : graph.tensors) names.tensors.emplace(tensor.id, tensor.name);
  for (const Op& op : graph.ops) names.operations.emplace(op.id, op.name);
  return names;
}

}  // namespace ovu::inspect
