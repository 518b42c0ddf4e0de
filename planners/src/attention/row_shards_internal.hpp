#pragma once
// The steps attention over row shards is built from, tested one by one (not installed).
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/attention/flash_attention.hpp"
#include "ovu/error.hpp"
#include "ovu/rowwise/row_shard.hpp"
#include "ovu/schedule.hpp"

namespace ovu::attention {

// Which plan buffers a pack phase fills: the tasks' query blocks, or the key or value blocks.
enum class AttentionPackKind : std::uint8_t { Query, Key, Value };
std::ostream& operator<<(std::ostream& os, AttentionPackKind kind);  // Query

// Remote head spans received by one tile in one pack phase follow each other at this alignment
// from the start of the exchange window.
inline constexpr std::uint32_t PACK_STAGING_ALIGNMENT = 32;

// Moves every data-window buffer of the plan (per task: query, accumulator, weights, output; per
// key/value block: key, value) into [data_base, data_limit) around what `parent` holds from its
// end on, largest first (equal sizes in that build order), and clears the plan's peak SRAM. Score
// blocks and staging keep their fixed addresses; relocated buffers keep clear of the exchange
// window and of every task's score block. Errors of the allocator are returned unchanged; Graph
// "composed schedules have different tile counts" when the plan targets another tile count.
[[nodiscard]] Status relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                                 std::uint32_t data_base, std::uint32_t data_limit);

// Adds `base` to every tensor of the plan: placements, allocations, commands and transfers.
// Graph "attention tensor ID overflow" when a number leaves 64 bits.
[[nodiscard]] Status remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t base);

// Appends one exchange and one compute phase that copy each head's columns out of the `source`
// shards into the plan's query, key or value buffers; `next_tensor` hands out the alias tensors
// that name a head's panels inside a shard. Remote spans are staged one after the other on their
// receiving tile from the start of the exchange window.
[[nodiscard]] Status append_attention_pack_phase(Schedule& schedule, std::uint64_t& next_tensor,
                                                 const std::vector<RowShardPlacement>& source,
                                                 const FlashAttentionPlan& plan, AttentionPackKind kind);

}  // namespace ovu::attention
