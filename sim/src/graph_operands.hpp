#pragma once
// Whether the tiles of a compiled graph schedule hold every operand their kernels read.
#include "ovu/schedule.hpp"
#include "ovu/sim/error.hpp"

namespace ovu::sim::detail {

// The graph compiler's kernels ("matmul", "add", …) compute a tile's share of their output from
// the operands. An operand laid out like the output (same tiles, same sharding) is read share by
// share (the left operand of "matmul", every operand of the element- and row-wise kernels);
// any other operand is read whole. Fails with an Incomplete error for the first command, in
// program order, whose tile holds less of an operand than it reads.
[[nodiscard]] Status check_graph_operands(const Schedule& schedule);

}  // namespace ovu::sim::detail
