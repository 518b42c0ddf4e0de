#pragma once
// The graph compiler: a validated graph becomes a static schedule.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/graph.hpp"
#include "ovu/options.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// Layouts, alternating exchange and compute phases, SRAM allocations and per-tile peaks.
[[nodiscard]] Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// One tile per started KiB of data, clamped to [1, tile_count], always from tile 0;
// Columns for a 2-D weight, else Heads above rank 2, Rows at rank 2, Replicated below.
[[nodiscard]] Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);
// The kernel name of an operation kind ("matmul", "add", ...).
[[nodiscard]] std::string_view operation_name(const OpKind& kind);
// 6 workers for a tensor of at least 96 elements, else 1.
[[nodiscard]] std::uint8_t worker_count(const Tensor& tensor);
// Every transfer moves at least one byte between distinct tiles, and no two deliver the
// same tensor to the same destination tile.
[[nodiscard]] Status validate_transfers(const std::vector<Transfer>& transfers);
// Whether the options describe a usable tile memory map.
[[nodiscard]] Status validate_options(const CompilerOptions& options);

}  // namespace ovu
