#pragma once
// Readable text renderings of graphs and schedules for the command line.
#include <ostream>

#include "ovu/graph.hpp"
#include "ovu/schedule.hpp"

namespace ovu::tool {

// One row per tensor (id, name, kind, shape, producer) and per operation (id, name, kind, inputs, output).
void print_graph(std::ostream& out, const Graph& graph);
// Phases by kind, allocations by kind, the largest per-tile peak and a per-phase table.
void print_schedule(std::ostream& out, const Graph& graph, const Schedule& schedule);

}  // namespace ovu::tool
