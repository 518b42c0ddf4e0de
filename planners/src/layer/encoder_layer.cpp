#include "ovu/layer/encoder_layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "attention/flash_attention_internal.hpp"
#include "common/stage_event.hpp"
#include "ovu/attention/row_shards.hpp"
#include "ovu/debug.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/options.hpp"
#include "ovu/rowwise/blocked_gelu.hpp"
#include "ovu/rowwise/layer_norm.hpp"
#include "ovu/rowwise/lifetimes.hpp"
#include "ovu/rowwise/residual_add.hpp"
#include "rowwise/appending.hpp"

namespace ovu {
namespace {

// Every GEMM of the layer works on 64-column blocks: the width the GELU and the A16 views take.
constexpr std::uint16_t BLOCK_COLUMNS = 64;
constexpr std::uint16_t MINIMUM_ROWS = 12;
constexpr std::uint32_t ALIGNMENT = 8;

constexpr const char* CONFIG_ERROR =
    "encoder layer requires non-zero dimensions, heads dividing the hidden size, 64-column multiples, "
    "at least 12 rows, and an aligned SRAM window";

// Why each seam exists, in the layer's own terms.
constexpr const char* ROW_MAJOR_TO_A16 =
    "layer norm writes row-major row shards; a GEMM reads A16 blocks (16-column panels) and no kernel "
    "converts one form into the other";
constexpr const char* C16_TO_A16_ROW_SHARDS =
    "GEMM results are C16 blocks spread over many tiles; attention packs heads from A16 row shards, one "
    "tile per row range, and no kernel converts C16 blocks into A16 row shards";
constexpr const char* C16_TO_ROW_MAJOR =
    "GEMM results are C16 blocks spread over many tiles; the residual add reads row-major row shards and "
    "no kernel converts C16 blocks into row shards";

// The first condition the configuration breaks, or empty.
std::string config_violation(const EncoderLayerConfig& c) {
  if (c.sequence_length < MINIMUM_ROWS) {
    return fmt::format("sequence length {} is below {} rows", c.sequence_length, MINIMUM_ROWS);
  }
  if (c.hidden_size == 0 || c.attention_heads == 0 || c.feed_forward_size == 0 || c.tile_count == 0) {
    return fmt::format("hidden size {}, heads {}, feed-forward size {} and tiles {} must all be non-zero",
                       c.hidden_size, c.attention_heads, c.feed_forward_size, c.tile_count);
  }
  if (c.hidden_size % c.attention_heads != 0) {
    return fmt::format("{} heads do not divide the hidden size {}", c.attention_heads, c.hidden_size);
  }
  if (c.hidden_size % BLOCK_COLUMNS != 0 || c.feed_forward_size % BLOCK_COLUMNS != 0) {
    return fmt::format("hidden size {} and feed-forward size {} must be multiples of {}", c.hidden_size,
                       c.feed_forward_size, BLOCK_COLUMNS);
  }
  if (c.data_base % ALIGNMENT != 0) return fmt::format("data base 0x{:x} is not a multiple of {}", c.data_base, ALIGNMENT);
  if (c.data_base >= c.data_limit) {
    return fmt::format("data base 0x{:x} is not below data limit 0x{:x}", c.data_base, c.data_limit);
  }
  if (c.data_limit > OVU21_MAX_DATA_LIMIT) {
    return fmt::format("data limit 0x{:x} lies past the end of tile SRAM at 0x{:x}", c.data_limit,
                       OVU21_MAX_DATA_LIMIT);
  }
  // The GEMMs stage received blocks in the exchange window without looking at what lies there.
  if (c.data_base < EXCHANGE_WINDOW_LIMIT && c.data_limit > EXCHANGE_WINDOW_BASE) {
    return fmt::format("data window 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x} where blocks are staged",
                       c.data_base, c.data_limit, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT);
  }
  if (c.row_block_dimension != 0 && c.row_block_dimension < MINIMUM_ROWS) {
    return fmt::format("row block {} is below {} rows", c.row_block_dimension, MINIMUM_ROWS);
  }
  return {};
}

Status validate(const EncoderLayerConfig& c) {
  if (std::string broken = config_violation(c); !broken.empty()) return graph_error(CONFIG_ERROR, std::move(broken));
  return {};
}

// The rows per row block: the configured ones, or the tuning's choice for the output projection
// (the GEMM the attention's row shards feed directly).
Result<std::uint16_t> row_block_of(const EncoderLayerConfig& c) {
  if (c.row_block_dimension != 0) return c.row_block_dimension;
  const auto chosen = choose_gemm_row_block_for(c.sequence_length, BLOCK_COLUMNS, c.hidden_size, BLOCK_COLUMNS,
                                                c.tile_count, GemmDataType::f16());
  if (!chosen) {
    return graph_error(CONFIG_ERROR, fmt::format("no row block of at least {} rows fits a {}-row sequence with these "
                                                 "widths on {} tiles",
                                                 MINIMUM_ROWS, c.sequence_length, c.tile_count));
  }
  return *chosen;
}

// Rows [start, start + count) of each of `parts` balanced row ranges, the larger ones first: how the
// GEMM balances its row blocks and the attention its query blocks.
std::vector<attention::RowRange> row_ranges(std::uint16_t rows, std::uint16_t row_block) {
  const std::uint64_t parts = (std::uint64_t{rows} + row_block - 1) / row_block;
  std::vector<attention::RowRange> ranges;
  for (std::uint64_t part = 0; part < parts; ++part) ranges.push_back(attention::balanced_partition(rows, parts, part));
  return ranges;
}

BlockedGemmConfig gemm_config(const EncoderLayerConfig& c, std::uint16_t row_block, std::uint16_t inner,
                              std::uint16_t columns) {
  return {.rows = c.sequence_length,
          .inner_dimension = inner,
          .columns = columns,
          .block_dimension = BLOCK_COLUMNS,
          .inner_block_dimension = BLOCK_COLUMNS,
          .row_block_dimension = row_block,
          .tile_count = c.tile_count,
          .data_base = c.data_base,
          .data_limit = c.data_limit,
          .data_type = GemmDataType::f16()};
}

template <class Placement>
std::vector<TensorId> tensors_of(const std::vector<Placement>& placements) {
  std::vector<TensorId> tensors;
  tensors.reserve(placements.size());
  for (const Placement& placement : placements) tensors.push_back(placement.tensor);
  return tensors;
}

// Builds the layer operator by operator into one schedule, recording stages and seams.
class LayerBuilder {
 public:
  LayerBuilder(const EncoderLayerConfig& config, std::uint16_t row_block)
      : config_(config), row_block_(row_block), rows_(row_ranges(config.sequence_length, row_block)) {
    plan_.schedule.tile_count = config.tile_count;
  }

  // Everything the host fills before the program starts, placed first so that every operator
  // keeps clear of it: the residual stream, then each seam's inputs.
  Status place_host_data() {
    OVU_ASSIGN_OR_RETURN(occupied_, occupied_intervals_by_tile(plan_.schedule.allocations, config_.tile_count, 0,
                                                               RESIDENT, config_.data_base, config_.data_limit));
    OVU_ASSIGN_OR_RETURN(plan_.activations, host_shards(config_.hidden_size, rows_, [](std::size_t i) { return i; }));
    OVU_ASSIGN_OR_RETURN(qkv_blocks_, host_blocks(config_.hidden_size));
    OVU_ASSIGN_OR_RETURN(query_, host_shards(config_.hidden_size, rows_, [](std::size_t i) { return i; }));
    OVU_ASSIGN_OR_RETURN(const std::uint16_t key_rows, key_block_rows());
    const auto key_ranges = row_ranges(config_.sequence_length, key_rows);
    const std::size_t top = config_.tile_count - 1U;
    const std::size_t kv_count = key_ranges.size();
    OVU_ASSIGN_OR_RETURN(key_, host_shards(config_.hidden_size, key_ranges, [&](std::size_t i) { return top - i; }));
    OVU_ASSIGN_OR_RETURN(value_, host_shards(config_.hidden_size, key_ranges,
                                             [&](std::size_t i) { return top - kv_count - i; }));
    OVU_ASSIGN_OR_RETURN(attention_sum_, on_activation_tiles());
    OVU_ASSIGN_OR_RETURN(up_blocks_, host_blocks(config_.hidden_size));
    OVU_ASSIGN_OR_RETURN(feed_forward_sum_, on_activation_tiles());
    return {};
  }

  Status attention_block() {
    OVU_ASSIGN_OR_RETURN(auto normed, layer_norm("layer norm 1"));
    OVU_TRY(seam("layer norm 1", "Q/K/V projections", ROW_MAJOR_TO_A16, tensors_of(normed), qkv_blocks_, {}));
    std::vector<TensorId> projected;
    for (const char* name : {"query projection", "key projection", "value projection"}) {
      OVU_ASSIGN_OR_RETURN(auto gemm, this->gemm(name, qkv_blocks_, config_.hidden_size, config_.hidden_size));
      for (const BlockPlacement& block : gemm.output) projected.push_back(block.tensor);
    }
    OVU_TRY(end(tensors_of(qkv_blocks_)));
    std::vector<RowShardPlacement> qkv = query_;
    qkv.insert(qkv.end(), key_.begin(), key_.end());
    qkv.insert(qkv.end(), value_.begin(), value_.end());
    OVU_TRY(seam("Q/K/V projections", "attention", C16_TO_A16_ROW_SHARDS, std::move(projected), {}, qkv));
    OVU_ASSIGN_OR_RETURN(auto heads, attention());
    OVU_ASSIGN_OR_RETURN(auto blocks, view_a16_row_shards_as_blocks(plan_.schedule, heads));
    OVU_ASSIGN_OR_RETURN(auto output, gemm("output projection", blocks, config_.hidden_size, config_.hidden_size));
    OVU_TRY(end(tensors_of(heads)));  // ends the views inside them too
    OVU_TRY(seam("output projection", "residual add 1", C16_TO_ROW_MAJOR, tensors_of(output.output), {},
                 attention_sum_));
    return residual_add("residual add 1", attention_sum_);
  }

  Status feed_forward_block() {
    OVU_ASSIGN_OR_RETURN(auto normed, layer_norm("layer norm 2"));
    OVU_TRY(seam("layer norm 2", "feed-forward up", ROW_MAJOR_TO_A16, tensors_of(normed), up_blocks_, {}));
    OVU_ASSIGN_OR_RETURN(auto up, gemm("feed-forward up", up_blocks_, config_.hidden_size, config_.feed_forward_size));
    OVU_TRY(end(tensors_of(up_blocks_)));
    OVU_ASSIGN_OR_RETURN(auto activated, gelu(up.output));
    OVU_TRY(end(tensors_of(up.output)));
    OVU_ASSIGN_OR_RETURN(auto down,
                         gemm("feed-forward down", activated, config_.feed_forward_size, config_.hidden_size));
    OVU_TRY(end(tensors_of(activated)));
    OVU_TRY(seam("feed-forward down", "residual add 2", C16_TO_ROW_MAJOR, tensors_of(down.output), {},
                 feed_forward_sum_));
    return residual_add("residual add 2", feed_forward_sum_);
  }

  EncoderLayerPlan take() { return std::move(plan_); }

 private:
  [[nodiscard]] std::uint64_t phases() const { return plan_.schedule.phases.size(); }

  // Runs `append` as the stage `name`, recording the phases it added.
  template <class Append>
  auto stage(std::string name, Append&& append) {
    LayerStage record{.name = std::move(name), .first_phase = phases()};
    const std::size_t first_allocation = plan_.schedule.allocations.size();
    auto result = append(record);
    if (result) {
      record.phase_count = phases() - record.first_phase;
      planning::stage_event("encoder layer", record.name, plan_.schedule, record.first_phase, first_allocation);
      plan_.stages.push_back(std::move(record));
    }
    return result;
  }

  Status end(const std::vector<TensorId>& tensors) { return end_tensor_lifetimes(plan_.schedule, tensors); }

  Status seam(std::string producer, std::string consumer, std::string reason, std::vector<TensorId> dropped,
              std::vector<BlockPlacement> blocks, std::vector<RowShardPlacement> shards) {
    OVU_TRY(end(dropped));
    plan_.seams.push_back({.producer = std::move(producer),
                           .consumer = std::move(consumer),
                           .reason = std::move(reason),
                           .dropped = std::move(dropped),
                           .host_blocks = std::move(blocks),
                           .host_shards = std::move(shards)});
    return {};
  }

  Result<std::vector<RowShardPlacement>> layer_norm(std::string name) {
    return stage(std::move(name), [&](LayerStage& record) -> Result<std::vector<RowShardPlacement>> {
      OVU_ASSIGN_OR_RETURN(auto norm, append_affine_layer_norm_f16(
                                          plan_.schedule, plan_.activations,
                                          {.data_base = config_.data_base,
                                           .data_limit = config_.data_limit,
                                           .epsilon_bits = config_.epsilon_bits}));
      record.affine = norm.affine;
      return norm.output;
    });
  }

  Result<AppendedBlockedGemm> gemm(std::string name, const std::vector<BlockPlacement>& inputs, std::uint16_t inner,
                                   std::uint16_t columns) {
    return stage(std::move(name), [&](LayerStage& record) -> Result<AppendedBlockedGemm> {
      OVU_ASSIGN_OR_RETURN(auto gemm, append_blocked_gemm_f16_with_a16_blocks(
                                          plan_.schedule, inputs, gemm_config(config_, row_block_, inner, columns)));
      record.weights = gemm.right;
      return gemm;
    });
  }

  Result<std::vector<BlockPlacement>> gelu(const std::vector<BlockPlacement>& source) {
    return stage("GELU", [&](LayerStage&) {
      return append_c16_to_a16_blocks_gelu_f16(plan_.schedule, source, config_.data_base, config_.data_limit);
    });
  }

  // Attention over the host's Q/K/V row shards, gathered back into one A16 row shard per row block.
  Result<std::vector<RowShardPlacement>> attention() {
    const FlashAttentionConfig attention_config{.batch_size = 1,
                                                .query_sequence_length = 0,
                                                .sequence_length = config_.sequence_length,
                                                .hidden_size = config_.hidden_size,
                                                .attention_heads = config_.attention_heads,
                                                .query_block_rows = 0,
                                                .key_block_rows = 0,
                                                .tile_count = config_.tile_count,
                                                .data_base = config_.data_base,
                                                .data_limit = config_.data_limit};
    OVU_ASSIGN_OR_RETURN(auto plan, stage("attention", [&](LayerStage&) {
                           return append_flash_attention_from_a16_qkv(plan_.schedule, query_, key_, value_,
                                                                      attention_config);
                         }));
    OVU_TRY(end(tensors_of(query_)));
    OVU_TRY(end(tensors_of(key_)));
    OVU_TRY(end(tensors_of(value_)));
    if (plan.query_block_rows != rows_.front().count) {
      return graph_error("encoder layer row blocks do not match the attention query blocks");
    }
    return stage("attention output gather", [&](LayerStage&) {
      return append_flash_attention_to_a16_row_shards(plan_.schedule, plan, config_.data_base, config_.data_limit);
    });
  }

  Status residual_add(std::string name, const std::vector<RowShardPlacement>& source) {
    OVU_TRY(stage(std::move(name), [&](LayerStage&) {
      return append_add_f16_row_shards_in_place(plan_.schedule, plan_.activations, source);
    }));
    return end(tensors_of(source));
  }

  // The key block size the attention chooses by itself for this sequence and head dimension: the
  // host lays out K and V in those row ranges (the seam leaves their layout free).
  Result<std::uint16_t> key_block_rows() const {
    const std::uint16_t head_dimension = config_.hidden_size / config_.attention_heads;
    const auto padded = static_cast<std::uint16_t>((head_dimension + 15U) / 16U * 16U);
    OVU_ASSIGN_OR_RETURN(const std::uint16_t cap, attention::key_row_cap(config_.sequence_length, padded));
    return attention::select_key_block_rows(config_.sequence_length, cap);
  }

  // Resident row shards of `columns` columns over `ranges`, shard i on tile `tile_of(i)`.
  template <class TileOf>
  Result<std::vector<RowShardPlacement>> host_shards(std::uint16_t columns, const std::vector<attention::RowRange>& ranges,
                                                     TileOf tile_of) {
    std::vector<RowShardPlacement> shards;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const std::size_t tile = tile_of(i);
      if (tile >= config_.tile_count) return graph_error(fmt::format("encoder layer needs more than {} tiles", config_.tile_count));
      const std::uint32_t bytes = std::uint32_t{ranges[i].count} * columns * 2;
      OVU_ASSIGN_OR_RETURN(const auto placed, host_region(static_cast<std::uint16_t>(tile), bytes));
      shards.push_back({.tile = static_cast<std::uint16_t>(tile),
                        .row_start = ranges[i].start,
                        .rows = ranges[i].count,
                        .columns = columns,
                        .tensor = placed.first,
                        .address = placed.second});
    }
    return shards;
  }

  // Row shards for a residual add's source, on the tiles of the residual stream.
  Result<std::vector<RowShardPlacement>> on_activation_tiles() {
    return host_shards(config_.hidden_size, rows_, [&](std::size_t i) { return plan_.activations[i].tile; });
  }

  // Resident A16 blocks of a GEMM's left operand with `inner` columns, in the GEMM's row blocks and
  // 64-column blocks, spread over consecutive tiles.
  Result<std::vector<BlockPlacement>> host_blocks(std::uint16_t inner) {
    std::vector<BlockPlacement> blocks;
    const std::uint16_t column_blocks = inner / BLOCK_COLUMNS;
    for (std::size_t row = 0; row < rows_.size(); ++row) {
      for (std::uint16_t column = 0; column < column_blocks; ++column) {
        const auto tile = static_cast<std::uint16_t>((row * column_blocks + column) % config_.tile_count);
        const std::uint32_t bytes = std::uint32_t{rows_[row].count} * BLOCK_COLUMNS * 2;
        OVU_ASSIGN_OR_RETURN(const auto placed, host_region(tile, bytes));
        blocks.push_back({.tensor = placed.first,
                          .tile = tile,
                          .address = placed.second,
                          .block_row = static_cast<std::uint16_t>(row),
                          .block_column = column,
                          .row_start = rows_[row].start,
                          .rows = rows_[row].count,
                          .column_start = static_cast<std::uint16_t>(column * BLOCK_COLUMNS),
                          .columns = BLOCK_COLUMNS});
      }
    }
    return blocks;
  }

  // A new resident tensor of `bytes` at the lowest free address of the window on `tile`.
  Result<std::pair<TensorId, std::uint32_t>> host_region(std::uint16_t tile, std::uint32_t bytes) {
    OVU_ASSIGN_OR_RETURN(const std::uint32_t address,
                         allocate_from_occupied(occupied_[tile], bytes,
                                                {.base = config_.data_base,
                                                 .limit = config_.data_limit,
                                                 .alignment = ALIGNMENT,
                                                 .placement = MemoryPlacement::Low}));
    const TensorId tensor{next_tensor_++};
    plan_.schedule.allocations.push_back({.tensor = tensor,
                                          .tile = tile,
                                          .address = address,
                                          .size = bytes,
                                          .live_from = 0,
                                          .live_until = RESIDENT,
                                          .kind = AllocationKind::home()});
    return std::pair{tensor, address};
  }

  const EncoderLayerConfig& config_;
  std::uint16_t row_block_;
  std::vector<attention::RowRange> rows_;  // the row blocks of the activations and every GEMM
  EncoderLayerPlan plan_;
  std::vector<OccupancyList> occupied_;  // host data placed so far
  std::uint64_t next_tensor_ = 0;
  std::vector<BlockPlacement> qkv_blocks_, up_blocks_;
  std::vector<RowShardPlacement> query_, key_, value_, attention_sum_, feed_forward_sum_;
};

}  // namespace

Result<EncoderLayerPlan> plan_encoder_layer(const EncoderLayerConfig& config) {
  OVU_TRY(validate(config));
  OVU_ASSIGN_OR_RETURN(const std::uint16_t row_block, row_block_of(config));
  LayerBuilder layer(config, row_block);
  OVU_TRY(layer.place_host_data());
  OVU_TRY(layer.attention_block());
  OVU_TRY(layer.feed_forward_block());
  return layer.take();
}

std::ostream& operator<<(std::ostream& os, const EncoderLayerConfig& value) {
  return debug::Record(os, "EncoderLayerConfig")
      .field("sequence_length", value.sequence_length)
      .field("hidden_size", value.hidden_size)
      .field("attention_heads", value.attention_heads)
      .field("feed_forward_size", value.feed_forward_size)
      .field("tile_count", value.tile_count)
      .field("data_base", value.data_base)
      .field("data_limit", value.data_limit)
      .field("epsilon_bits", value.epsilon_bits)
      .field("row_block_dimension", value.row_block_dimension)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const LayerStage& value) {
  return debug::Record(os, "LayerStage")
      .field("name", value.name)
      .field("first_phase", value.first_phase)
      .field("phase_count", value.phase_count)
      .field("weights", value.weights)
      .field("affine", value.affine)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const LayerSeam& value) {
  return debug::Record(os, "LayerSeam")
      .field("producer", value.producer)
      .field("consumer", value.consumer)
      .field("reason", value.reason)
      .field("dropped", value.dropped)
      .field("host_blocks", value.host_blocks)
      .field("host_shards", value.host_shards)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const EncoderLayerPlan& value) {
  return debug::Record(os, "EncoderLayerPlan")
      .field("schedule", value.schedule)
      .field("activations", value.activations)
      .field("stages", value.stages)
      .field("seams", value.seams)
      .finish();
}

}  // namespace ovu
