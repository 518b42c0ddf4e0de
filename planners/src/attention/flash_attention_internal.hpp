#pragma once
// The steps the flash attention planner is built from, shared with attention over row shards and
// the encoder layer, and tested one by one (not installed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ovu/attention/flash_attention.hpp"
#include "ovu/error.hpp"
#include "ovu/memory/tile_map.hpp"
#include "ovu/schedule.hpp"

namespace ovu::attention {

// Bytes one transfer carries at most.
inline constexpr std::uint32_t EXCHANGE_LIMIT_BYTES = MAX_TRANSFER_BYTES;
// Every task's score block sits at the start of the interleaved region of its tile.
inline constexpr std::uint32_t SCORES_ADDRESS = OVU21_INTERLEAVED_MEMORY_BASE;
// The remote key block of a round is staged here on the task's tile, its value block right after.
inline constexpr std::uint32_t STAGING_ADDRESS = EXCHANGE_WINDOW_BASE;
// Bytes per row the accumulator and weights buffers reserve beyond their data.
inline constexpr std::uint32_t ROW_EXTRA_BYTES = 8;
inline constexpr std::uint32_t BUFFER_ALIGNMENT = 8;

// Succeeds when the configuration has non-zero dimensions, integral heads, a head dimension whose
// padding to 16 columns still fits 16 bits, at least 6 query rows if given, and an 8-byte aligned,
// non-empty data window.
[[nodiscard]] Status validate(const FlashAttentionConfig& config);

struct RowRange {
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  bool operator==(const RowRange&) const = default;
};

// Part `index` of `total` items split into `parts` contiguous parts, the larger parts first.
// `parts` must be non-zero.
[[nodiscard]] RowRange balanced_partition(std::uint16_t total, std::uint64_t parts, std::uint64_t index);

// rows × columns FP16 values in bytes; nullopt when that does not fit 32 bits.
[[nodiscard]] std::optional<std::uint32_t> matrix_storage_bytes(std::uint64_t rows, std::uint64_t columns);
// Bytes of a stored key or value block: its rows padded to a multiple of 16.
[[nodiscard]] std::optional<std::uint32_t> key_value_block_bytes(std::uint64_t rows, std::uint64_t columns);

// The most key rows one block may hold so that it crosses the fabric as one transfer, at most
// `sequence_length`; Graph error when not even one row fits.
[[nodiscard]] Result<std::uint16_t> key_row_cap(std::uint16_t sequence_length, std::uint16_t padded_head_dimension);

// The automatic key block size among 1 … `maximum_rows` (non-zero): fewest padded rows counting 16
// rows of overhead per block, then fewest padded rows, then the largest size.
[[nodiscard]] std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows);

// Rounds the cursor up to `alignment`, returns that address and moves the cursor past `size` bytes.
// Memory error "attention allocation overflow" (cursor unchanged) when either step leaves 32 bits.
[[nodiscard]] Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint64_t size, std::uint32_t alignment);

[[nodiscard]] Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                              std::uint64_t live_from, std::uint64_t live_until);

// The counter's value as a tensor; the counter moves on by one.
[[nodiscard]] TensorId fresh_tensor(std::uint64_t& counter);

// Metadata of the softmax, weighted-value and merge commands of `task` against `key_value`.
[[nodiscard]] CommandMetadata task_metadata(const AttentionTaskPlacement& task,
                                            const AttentionKeyValuePlacement& key_value,
                                            const FlashAttentionConfig& config, std::uint16_t head_dimension,
                                            std::string_view label);

}  // namespace ovu::attention
