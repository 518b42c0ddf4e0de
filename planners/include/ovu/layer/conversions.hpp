#pragma once
// Where the block forms of two operators meet inside a transformer layer, these operations let
// one feed the other on the card, without the host:
//
// - a layer norm that writes its output rows in the GEMM left-operand form (A16 row shards), so
//   that every 64 columns of a normalised shard are one A16 block a GEMM reads in place;
// - a residual add that reads GEMM output blocks (C16, 64 columns row-major, spread over many
//   tiles) and adds each into its columns of a row-major row shard, in place;
// - attention whose query, key and value buffers are packed straight from the C16 blocks of the
//   Q, K and V projections, one head's columns at a time.
//
// Blocks that move are cut into pieces of whole rows, each small enough for one transfer; the
// pieces a tile receives in one exchange phase follow one another in its exchange window, and
// when they no longer fit, the rest go to another exchange and compute phase.
#include <cstdint>
#include <vector>

#include "ovu/attention/flash_attention.hpp"
#include "ovu/error.hpp"
#include "ovu/rowwise/layer_norm.hpp"
#include "ovu/rowwise/row_shard.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// `append_affine_layer_norm_f16` whose commands run "layer_norm_affine_f16_to_a16": the same
// normalisation, with every output shard stored in panels of 16 columns (A16). Placement, phases
// and errors are those of the layer norm; on error the schedule is left unchanged.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_to_a16(
    Schedule& schedule, const std::vector<RowShardPlacement>& input, const AppendAffineLayerNormConfig& config);

// Adds every C16 block of `source` into the row-major `destination` shard that holds its rows,
// in place: FP16(shard + block) over the block's columns. Blocks on another tile than their shard
// are sent in pieces of whole rows. Returns `destination`. Errors: Graph "C16 residual add requires
// non-empty inputs and blocks inside one destination shard each" (destination shards sharing
// rows, a block whose rows lie in no one shard, whose columns run past the shard's, or an odd or
// empty width), Graph "C16 residual add source block ({row}, {column}) is {rows} × {columns},
// wider than one transfer per row" when one row does not fit a transfer, Graph "C16 residual add
// has no tensor numbers left"; Memory errors of the exchange window. On error the schedule is
// left unchanged.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_add_f16_c16_blocks_to_row_shards(
    Schedule& schedule, const std::vector<RowShardPlacement>& destination, const std::vector<BlockPlacement>& source);

// Plans flash attention for `config` (one batch; `query_block_rows` and `key_block_rows` as
// configured, 0 for the planner's choice), moves its buffers into SRAM the schedule leaves free,
// packs each head's columns out of the C16 `query`, `key` and `value` blocks into its buffers
// (query, then key, then value pack phases: an exchange and a compute phase each, more when an
// exchange window overflows) and appends the plan's phases. Each block must be a row-major FP16
// block of the projection's output; together the blocks of each list must cover every row and
// column. Returns the plan with its final tensors and addresses in `schedule`. Errors: Graph
// "C16 attention composition requires one batch and blocks covering the Q, K and V matrices" (with
// a note naming what is missing), Graph "C16 attention composition has no tensor numbers left";
// the attention planner's and the allocators' errors unchanged. On error the schedule is left
// unchanged.
[[nodiscard]] Result<FlashAttentionPlan> append_flash_attention_from_c16_qkv(
    Schedule& schedule, const std::vector<BlockPlacement>& query, const std::vector<BlockPlacement>& key,
    const std::vector<BlockPlacement>& value, const FlashAttentionConfig& config);

}  // namespace ovu
