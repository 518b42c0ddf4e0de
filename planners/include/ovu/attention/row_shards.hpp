#pragma once
// Attention inside a growing schedule: Q, K and V arrive as row-sharded FP16 activations (A16 row
// shards, columns stored in panels of 16) holding all heads side by side, while flash attention
// wants one head per buffer. The composition plans the attention so that its query and key blocks
// coincide with the shards, moves the plan's buffers into SRAM the schedule leaves free, packs each
// head's columns out of the shards and appends the plan's rounds; the gather reassembles the
// per-head outputs into row shards holding all heads. One batch entry only.
#include <cstdint>
#include <vector>

#include "ovu/attention/flash_attention.hpp"
#include "ovu/error.hpp"
#include "ovu/rowwise/row_shard.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// Appends to `schedule` three pack phases (query, key, value: an exchange and a compute phase each)
// and the phases of the flash attention described by `config`, whose query and key block sizes are
// taken from the largest query and key shards. Returns the plan with its final tensors and
// addresses in `schedule`; its own schedule has been emptied into the caller's. The shards are only
// read. On error the schedule is left unchanged.
[[nodiscard]] Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, const std::vector<RowShardPlacement>& query, const std::vector<RowShardPlacement>& key,
    const std::vector<RowShardPlacement>& value, const FlashAttentionConfig& config);

// Appends one gather (an exchange and a compute phase) that writes the per-head outputs of `plan`,
// composed into `schedule` just before, into row shards of all heads: one shard per query block,
// in ascending row order, query block i on tile i, placed in [data_base, data_limit). The plan's
// outputs stay live through the gather. On error the schedule is left unchanged.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base, std::uint32_t data_limit);

}  // namespace ovu
