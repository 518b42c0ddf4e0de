#pragma once
// FP16 layer normalisation with a learned per-column scale and shift, over activations already
// row-sharded across tiles. Each shard is normalised where it lives; only the small affine
// block (two rows of `columns` FP16 values) is stored once and sent to the other shard tiles.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/rowwise/row_shard.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// A stand-alone layer norm over `rows` rows of `columns` columns, cut into shards of
// `row_block_dimension` rows (the remainder in the last), shard s on tile s.
struct AffineLayerNormConfig {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;  // exclusive
  std::uint32_t epsilon_bits = 0;  // bit pattern of the single-precision epsilon
  bool operator==(const AffineLayerNormConfig&) const = default;
};

// The SRAM window [data_base, data_limit) and epsilon of a layer norm appended to a schedule.
struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;
  bool operator==(const AppendAffineLayerNormConfig&) const = default;
};

struct AffineLayerNormPlan {
  Schedule schedule;
  std::vector<RowShardPlacement> input;
  std::vector<RowShardPlacement> affine;  // row 0 and row 1 of the affine block
  std::vector<RowShardPlacement> output;  // one per input shard, in input order
  bool operator==(const AffineLayerNormPlan&) const = default;
};

struct AppendedAffineLayerNorm {
  std::vector<RowShardPlacement> affine;
  std::vector<RowShardPlacement> output;
  bool operator==(const AppendedAffineLayerNorm&) const = default;
};

// Epsilon as the kernel takes it: epsilon × 2^30 rounded to the nearest integer (halves away from
// zero), saturated to 32 bits; negative values and NaN give 0.
[[nodiscard]] std::uint32_t epsilon_q30(float epsilon);

// Builds a schedule holding the input shards (resident at `data_base` on tiles 0, 1, ...) and
// appends the normalisation to it.
[[nodiscard]] Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config);

// Appends one exchange phase (the affine rows to every shard tile but the owner's) and one
// compute phase (one "layer_norm_affine_f16" command per shard, in input order). The affine
// block is resident at the top of the free storage of the tile with the least resident data;
// outputs take the lowest free storage of the window from the compute phase on, reusing storage
// whose lifetime has ended. On error the schedule is left unchanged.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, const std::vector<RowShardPlacement>& input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory);

// As above with the affine block in `affine_arenas` and outputs in the configured window.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, const std::vector<RowShardPlacement>& input, const AppendAffineLayerNormConfig& config,
    const std::vector<MemoryArena>& affine_arenas);

// As above with everything in the configured window.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                                           const std::vector<RowShardPlacement>& input,
                                                                           const AppendAffineLayerNormConfig& config);

std::ostream& operator<<(std::ostream& os, const AffineLayerNormConfig& value);
std::ostream& operator<<(std::ostream& os, const AppendAffineLayerNormConfig& value);
std::ostream& operator<<(std::ostream& os, const AffineLayerNormPlan& value);
std::ostream& operator<<(std::ostream& os, const AppendedAffineLayerNorm& value);

}  // namespace ovu
