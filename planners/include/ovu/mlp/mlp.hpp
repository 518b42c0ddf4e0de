#pragma once
// The blocked MLP planner: `layers` square layers (width x width) applied to a batch x width
// activation matrix with a GELU after every layer, each layer a blocked GEMM with its own resident
// weights. Consecutive layers are fused: the last GEMM phase's accumulators feed the next layer's
// A blocks through one exchange and one GELU, so every layer but the last must finish in one wave.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/gemm/config.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

struct BlockedMlpConfig {
  std::uint16_t batch = 0;  // rows of the activations
  std::uint16_t width = 0;  // columns of the activations, both dimensions of every weight matrix
  std::uint16_t layers = 0;
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type{};
  bool operator==(const BlockedMlpConfig&) const = default;
};

struct BlockedMlpPlan {
  Schedule schedule{};                               // no layouts, empty peak_sram
  std::vector<BlockPlacement> input{};               // the first layer's A blocks, to fill
  std::vector<std::vector<BlockPlacement>> weights{};  // each layer's B blocks, to fill
  std::vector<BlockPlacement> output{};              // the final activations
  bool operator==(const BlockedMlpPlan&) const = default;
};

// Plans every layer with `plan_blocked_gemm`, stacking their resident blocks upwards through the
// window, fuses the layer boundaries and ends with a GELU into fresh output blocks.
[[nodiscard]] Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config);

std::ostream& operator<<(std::ostream& os, const BlockedMlpConfig& value);
std::ostream& operator<<(std::ostream& os, const BlockedMlpPlan& value);

namespace mlp {

// The end of the highest A, B or C block of the plan, every block measured at `element_bytes`.
[[nodiscard]] Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes);
// Adds `base` to every tensor identifier of the plan; Graph "MLP tensor ID overflow", with the plan
// unchanged, when one would leave 64 bits.
[[nodiscard]] Status remap_tensors(BlockedGemmPlan& plan, std::uint64_t base);
// The largest tensor identifier among the plan's allocations; 0 without allocations.
[[nodiscard]] std::uint64_t maximum_tensor(const BlockedGemmPlan& plan);
// Adds metadata "layer" to every command and prefixes its label with "MLP layer {layer}: ".
void annotate_layer(Schedule& schedule, std::uint16_t layer);
// Drops the evacuation and copy phases of a single-wave plan and returns its accumulators as
// the blocks the next layer reads, kept live through the transition that follows.
[[nodiscard]] Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan);
// Appends `schedule` after `phases`, shifting its lifetimes, staging phases and operation ids by
// the phase count; leaves `schedule` empty.
[[nodiscard]] Status append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                     Schedule& schedule);
// One exchange and one GELU phase from each source block to the destination block at the same
// position. Blocks received by one tile are staged at consecutive 32-byte aligned offsets from
// the start of the exchange window.
[[nodiscard]] Status append_activation_transition(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                                  const std::vector<BlockPlacement>& source,
                                                  const std::vector<BlockPlacement>& destination, std::uint16_t layer,
                                                  const GemmDataType& data_type);

}  // namespace mlp

}  // namespace ovu
