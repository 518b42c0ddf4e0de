#pragma once
// Flash attention planner: multi-head attention (no causal mask) over FP16 operands with FP32
// accumulation, planned as one static schedule. The query rows of every (batch, head) pair are
// cut into query blocks, each a task on a tile of its own; the key/value rows are cut into key
// blocks stored over tiles and streamed to the tasks round by round (scores, block softmax,
// weighted values, merge into the running result); a final phase converts each task's FP32
// result into FP16 output rows.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

struct FlashAttentionConfig {
  std::uint16_t batch_size = 0;
  std::uint16_t query_sequence_length = 0;  // 0: equal to sequence_length
  std::uint16_t sequence_length = 0;        // key/value rows per sequence
  std::uint16_t hidden_size = 0;
  std::uint16_t attention_heads = 0;
  std::uint16_t query_block_rows = 0;  // 0: automatic
  std::uint16_t key_block_rows = 0;    // 0: automatic
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;   // first byte of the per-tile data window
  std::uint32_t data_limit = 0;  // end (exclusive) of the data window
  bool operator==(const FlashAttentionConfig&) const = default;
};

// One query block: its rows of one (batch, head) pair and its five buffers on its own tile.
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;  // equals the task's index in the plan's task list
  TensorId query{};        // FP16 query rows, padded_head_dimension columns
  TensorId accumulator{};  // running FP32 result rows, plus 8 bytes per row
  TensorId scores{};       // score block of the current round
  TensorId weights{};      // FP16 softmax block of the current round, plus 8 bytes per row
  TensorId output{};       // final FP16 output rows
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;
  bool operator==(const AttentionTaskPlacement&) const = default;
};

// One key block of one (batch, head) pair: its key and value matrices on their owner tile.
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;  // owner tile
  TensorId key_tensor{};
  TensorId value_tensor{};
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t matrix_size = 0;  // bytes of each of the two matrices
  bool operator==(const AttentionKeyValuePlacement&) const = default;
};

struct FlashAttentionPlan {
  Schedule schedule{};  // layouts empty
  std::vector<AttentionTaskPlacement> tasks{};                // task order
  std::vector<AttentionKeyValuePlacement> key_values{};       // block order
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;  // head dimension rounded up to a multiple of 16
  std::uint16_t query_block_rows = 0;       // the query block size used
  std::uint16_t key_block_rows = 0;         // the key block size used
  std::uint16_t key_block_columns = 0;      // key_block_rows rounded up to a multiple of 16
  bool operator==(const FlashAttentionPlan&) const = default;
};

// The most task rounds (query tasks x key blocks per (batch, head) pair) one plan may hold. Each
// is four kernel commands and up to two transfers with their staging buffers, a few kilobytes of
// plan; a configuration needing more is refused before anything is built.
inline constexpr std::uint64_t FLASH_ATTENTION_MAX_TASK_ROUNDS = std::uint64_t{1} << 18;

// Plans the attention operator described by `config`. Pure and deterministic; the first failing
// check is reported as a Graph error (bad configuration or blocking) or a Memory error (SRAM).
[[nodiscard]] Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

std::ostream& operator<<(std::ostream& os, const FlashAttentionConfig& value);
std::ostream& operator<<(std::ostream& os, const AttentionTaskPlacement& value);
std::ostream& operator<<(std::ostream& os, const AttentionKeyValuePlacement& value);
std::ostream& operator<<(std::ostream& os, const FlashAttentionPlan& value);

}  // namespace ovu
