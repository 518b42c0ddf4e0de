/*
 * Builds the schedule of an encoder layer one operator at a time on a residual stream held as
 * resident row-major shards, one per row block and tile. append_layer first validates the
 * configuration and picks the row block. It then cuts the sequence into balanced row ranges and
 * either places the stream in an empty plan or checks that a continued plan's stream has the same
 * cut. LayerBuilder appends the attention block before the feed-forward block; each operator runs
 * as a recorded stage, and each intermediate's lifetime is ended once its last reader has been
 * appended. plan_encoder_layers repeats this once per layer on one plan.
 */
#include "ovu/layer/encoder_layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "attention/flash_attention_internal.hpp"
#include "common/stage_event.hpp"
#include "ovu/attention/row_shards.hpp"
#include "ovu/debug.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/layer/conversions.hpp"
#include "ovu/memory/tile_map.hpp"
#include "ovu/rowwise/blocked_gelu.hpp"
#include "ovu/rowwise/layer_norm.hpp"
#include "ovu/rowwise/lifetimes.hpp"

namespace ovu {
namespace {

// Every GEMM of the layer works on 64-column blocks: the width the GELU and the A16 views take.
constexpr std::uint16_t BLOCK_COLUMNS = 64;
// The fewest rows a sequence, or an explicitly configured row block, may have.
constexpr std::uint16_t MINIMUM_ROWS = 12;
// The byte multiple the data window's base must be.
constexpr std::uint32_t ALIGNMENT = 8;

// The category of every configuration error; config_violation supplies the detail.
constexpr const char* CONFIG_ERROR =
    "encoder layer requires non-zero dimensions, heads dividing the hidden size, 64-column multiples, "
    "at least 12 rows, and an aligned SRAM window";

// The first condition the configuration breaks, or empty.
std::string config_violation(const EncoderLayerConfig& c) {
  // The checks run in order and return at the first failure, so each message names one broken
  // condition. Later checks rely on earlier ones; the divisibility test, for instance, needs a
  // non-zero head count.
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
  // An empty or inverted window is rejected, so data_limit exceeds data_base past this point.
  if (c.data_base >= c.data_limit) {
    return fmt::format("data base 0x{:x} is not below data limit 0x{:x}", c.data_base, c.data_limit);
  }
  if (c.data_limit > OVU21_MAX_DATA_LIMIT) {
    return fmt::format("data limit 0x{:x} lies past the end of tile SRAM at 0x{:x}", c.data_limit,
                       OVU21_MAX_DATA_LIMIT);
  }
  // The GEMMs stage received blocks in the exchange window without looking at what lies there.
  if (c.data_base < EXCHANGE_WINDOW_LIMIT && c.data_limit > EXCHANGE_WINDOW_BASE) {
    // Both windows are compared as half-open ranges, which overlap when each starts before the
    // other ends.
    return fmt::format("data window 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x} where blocks are staged",
                       c.data_base, c.data_limit, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT);
  }
  // Zero asks row_block_of for the tuning's choice, so only a non-zero row block has to reach the
  // minimum.
  if (c.row_block_dimension != 0 && c.row_block_dimension < MINIMUM_ROWS) {
    return fmt::format("row block {} is below {} rows", c.row_block_dimension, MINIMUM_ROWS);
  }
  // An empty string means every condition holds.
  return {};
}

Status validate(const EncoderLayerConfig& c) {
  if (std::string broken = config_violation(c); !broken.empty()) return graph_error(CONFIG_ERROR, std::move(broken));
  return {};
}

// The rows per row block: the configured ones, or the tuning's choice for the output projection
// (the GEMM the attention's row shards feed directly).
Result<std::uint16_t> row_block_of(const EncoderLayerConfig& c) {
  // The configured row block is used as given, even when it exceeds the sequence length;
  // row_ranges then makes a single part.
  if (c.row_block_dimension != 0) return c.row_block_dimension;
  // The tuning is given the sequence length, the hidden size, the 64-column block width, the tile
  // count and FP16; an empty answer means no row block fits.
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
  // The part count is the row count divided by the row block, rounded up. For example, 50 rows
  // with a row block of 16 give 4 parts, which balanced_partition then sizes, so no part need be
  // exactly 16 rows.
  const std::uint64_t parts = (std::uint64_t{rows} + row_block - 1) / row_block;
  std::vector<attention::RowRange> ranges;
  for (std::uint64_t part = 0; part < parts; ++part) ranges.push_back(attention::balanced_partition(rows, parts, part));
  return ranges;
}

BlockedGemmConfig gemm_config(const EncoderLayerConfig& c, std::uint16_t row_block, std::uint16_t inner,
                              std::uint16_t columns) {
  // Every GEMM of the layer spans the whole sequence in rows and uses 64-column blocks on both the
  // output and the inner dimension, inside the layer's data window.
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

// Collects the tensor of each placement, in order, for end_tensor_lifetimes.
template <class Placement>
std::vector<TensorId> tensors_of(const std::vector<Placement>& placements) {
  std::vector<TensorId> tensors;
  tensors.reserve(placements.size());
  for (const Placement& placement : placements) tensors.push_back(placement.tensor);
  return tensors;
}

// Appends one layer operator by operator to the plan's schedule, recording its stages. Every
// operator reads the previous one's result where it lies, in its form:
// - each layer norm writes A16 row shards, whose 64-column slices the GEMMs read as A16 blocks;
// - the attention packs its query, key and value buffers from the projections' C16 blocks;
// - the attention's gathered A16 row shards feed the output projection as A16 blocks;
// - each residual add reads the C16 blocks of the projection before it;
// - the GELU turns the first feed-forward GEMM's C16 blocks into A16 blocks for the second.
class LayerBuilder {
 public:
  // The builder keeps references to the plan and the configuration, so both must outlive it. rows
  // is the cut of the residual stream, and layer is the index recorded in each stage.
  LayerBuilder(EncoderLayerPlan& plan, const EncoderLayerConfig& config, std::uint16_t row_block,
               std::vector<attention::RowRange> rows, std::uint32_t layer)
      : config_(config), row_block_(row_block), rows_(std::move(rows)), layer_(layer), plan_(plan) {}

  // The normed shards end only after all three projections are appended, since each projection
  // reads them through the block views.
  Status attention_block() {
    OVU_ASSIGN_OR_RETURN(auto normed, layer_norm("layer norm 1"));
    OVU_ASSIGN_OR_RETURN(auto blocks, view_a16_row_shards_as_blocks(plan_.schedule, normed));
    OVU_ASSIGN_OR_RETURN(auto query, gemm("query projection", blocks, config_.hidden_size, config_.hidden_size));
    OVU_ASSIGN_OR_RETURN(auto key, gemm("key projection", blocks, config_.hidden_size, config_.hidden_size));
    OVU_ASSIGN_OR_RETURN(auto value, gemm("value projection", blocks, config_.hidden_size, config_.hidden_size));
    OVU_TRY(end(tensors_of(normed)));  // ends the views inside them too
    // attention() ends the query, key and value blocks after packing from them.
    OVU_ASSIGN_OR_RETURN(auto heads, attention(query.output, key.output, value.output));
    OVU_ASSIGN_OR_RETURN(auto head_blocks, view_a16_row_shards_as_blocks(plan_.schedule, heads));
    OVU_ASSIGN_OR_RETURN(auto output,
                         gemm("output projection", head_blocks, config_.hidden_size, config_.hidden_size));
    OVU_TRY(end(tensors_of(heads)));
    // The add writes into the residual stream, and then the output projection's blocks are ended.
    return residual_add("residual add 1", output.output);
  }

  // The up GEMM's C16 blocks end once the GELU has turned them into A16 blocks, and those end once
  // the down GEMM has read them.
  Status feed_forward_block() {
    OVU_ASSIGN_OR_RETURN(auto normed, layer_norm("layer norm 2"));
    OVU_ASSIGN_OR_RETURN(auto blocks, view_a16_row_shards_as_blocks(plan_.schedule, normed));
    OVU_ASSIGN_OR_RETURN(auto up, gemm("feed-forward up", blocks, config_.hidden_size, config_.feed_forward_size));
    OVU_TRY(end(tensors_of(normed)));
    OVU_ASSIGN_OR_RETURN(auto activated, gelu(up.output));
    OVU_TRY(end(tensors_of(up.output)));
    OVU_ASSIGN_OR_RETURN(auto down,
                         gemm("feed-forward down", activated, config_.feed_forward_size, config_.hidden_size));
    OVU_TRY(end(tensors_of(activated)));
    return residual_add("residual add 2", down.output);
  }

 private:
  [[nodiscard]] std::uint64_t phases() const { return plan_.schedule.phases.size(); }

  // Runs `append` as the stage `name`, recording the phases it added.
  template <class Append>
  auto stage(std::string name, Append&& append) {
    // first_phase is taken before the append so that phase_count comes out as the number of phases
    // the append added: 40 before and 47 after give 7.
    LayerStage record{.name = std::move(name), .layer = layer_, .first_phase = phases()};
    const std::size_t first_allocation = plan_.schedule.allocations.size();
    auto result = append(record);
    // On failure no stage is recorded and no event is emitted; the error passes on unchanged.
    if (result) {
      record.phase_count = phases() - record.first_phase;
      planning::stage_event("encoder layer", record.name, plan_.schedule, record.first_phase, first_allocation);
      plan_.stages.push_back(std::move(record));
    }
    return result;
  }

  Status end(const std::vector<TensorId>& tensors) { return end_tensor_lifetimes(plan_.schedule, tensors); }

  // Normalises the current residual stream, plan_.activations, into new A16 row shards and records
  // the affine parameters in the stage.
  Result<std::vector<RowShardPlacement>> layer_norm(std::string name) {
    return stage(std::move(name), [&](LayerStage& record) -> Result<std::vector<RowShardPlacement>> {
      OVU_ASSIGN_OR_RETURN(auto norm, append_affine_layer_norm_f16_to_a16(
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
    // The stage records the GEMM's right operand as the stage's weights.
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

  // Attention packed from the projections' C16 blocks, gathered back into one A16 row shard per
  // row block.
  Result<std::vector<RowShardPlacement>> attention(const std::vector<BlockPlacement>& query,
                                                   const std::vector<BlockPlacement>& key,
                                                   const std::vector<BlockPlacement>& value) {
    // The attention's query blocks are asked to match the first row range, so that its gathered
    // shards line up with the GEMM row blocks.
    const FlashAttentionConfig attention_config{.batch_size = 1,
                                                .query_sequence_length = 0,
                                                .sequence_length = config_.sequence_length,
                                                .hidden_size = config_.hidden_size,
                                                .attention_heads = config_.attention_heads,
                                                .query_block_rows = rows_.front().count,
                                                .key_block_rows = 0,
                                                .tile_count = config_.tile_count,
                                                .data_base = config_.data_base,
                                                .data_limit = config_.data_limit};
    OVU_ASSIGN_OR_RETURN(auto plan, stage("attention", [&](LayerStage& record) -> Result<FlashAttentionPlan> {
                           OVU_ASSIGN_OR_RETURN(auto composed,
                                                append_flash_attention_from_c16_qkv(plan_.schedule, query, key, value,
                                                                                    attention_config));
                           // Key block sizes are recorded once, from head 0, rather than once per
                           // head.
                           for (const AttentionKeyValuePlacement& kv : composed.key_values) {
                             if (kv.head == 0) record.key_blocks.push_back(kv.key_rows);
                           }
                           return composed;
                         }));
    OVU_TRY(end(tensors_of(query)));
    OVU_TRY(end(tensors_of(key)));
    OVU_TRY(end(tensors_of(value)));
    // The gathered shards follow the plan's query blocks, so those blocks must have the size of
    // the layer's row blocks.
    if (plan.query_block_rows != rows_.front().count) {
      return graph_error("encoder layer row blocks do not match the attention query blocks");
    }
    return stage("attention output gather", [&](LayerStage&) {
      return append_flash_attention_to_a16_row_shards(plan_.schedule, plan, config_.data_base, config_.data_limit);
    });
  }

  // Adds source into plan_.activations in place. The returned shards are the same ones, so the
  // result is dropped and only the source's lifetime is ended.
  Status residual_add(std::string name, const std::vector<BlockPlacement>& source) {
    OVU_TRY(stage(std::move(name), [&](LayerStage&) {
      return append_add_f16_c16_blocks_to_row_shards(plan_.schedule, plan_.activations, source);
    }));
    return end(tensors_of(source));
  }

  const EncoderLayerConfig& config_;
  std::uint16_t row_block_;
  std::vector<attention::RowRange> rows_;  // the row blocks of the activations and every GEMM
  std::uint32_t layer_;
  EncoderLayerPlan& plan_;
};

// The residual stream of a new plan: one resident row-major shard per row block, shard i on tile
// i at the lowest address of the window.
Status place_activations(EncoderLayerPlan& plan, const EncoderLayerConfig& config,
                         const std::vector<attention::RowRange>& rows) {
  // Shard i goes on tile i, so there can be no more row blocks than tiles.
  if (rows.size() > config.tile_count) {
    return graph_error(fmt::format("encoder layer needs more than {} tiles", config.tile_count));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto tile = static_cast<std::uint16_t>(i);
    // Each shard holds its rows at hidden_size FP16 values: 32 rows of 768 columns take 49152
    // bytes, placed at data_base on the shard's tile.
    const std::uint32_t bytes = std::uint32_t{rows[i].count} * config.hidden_size * 2;
    // The sum is computed in 64 bits so that data_base plus a large shard cannot wrap before the
    // comparison.
    if (std::uint64_t{config.data_base} + bytes > config.data_limit) {
      return memory_error(fmt::format("encoder layer activation shard {} exceeds 0x{:x}", i, config.data_limit));
    }
    // Shard i takes tensor number i; this runs only for a plan with no allocations, so these
    // numbers are free.
    const TensorId tensor{i};
    // Live from phase 0 until RESIDENT, since every layer reads and writes the stream.
    plan.schedule.allocations.push_back({.tensor = tensor,
                                         .tile = tile,
                                         .address = config.data_base,
                                         .size = bytes,
                                         .live_from = 0,
                                         .live_until = RESIDENT,
                                         .kind = AllocationKind::home()});
    plan.activations.push_back({.tile = tile,
                                .row_start = rows[i].start,
                                .rows = rows[i].count,
                                .columns = config.hidden_size,
                                .tensor = tensor,
                                .address = config.data_base});
  }
  return {};
}

// Appends one layer to `plan`, whose residual stream must be cut in `config`'s row blocks.
Status append_layer(EncoderLayerPlan& plan, const EncoderLayerConfig& config) {
  OVU_TRY(validate(config));
  OVU_ASSIGN_OR_RETURN(const std::uint16_t row_block, row_block_of(config));
  std::vector<attention::RowRange> rows = row_ranges(config.sequence_length, row_block);
  // An untouched plan gets this configuration's tile count and a freshly placed stream; any other
  // plan must already hold a stream of this exact cut.
  if (plan.layers == 0 && plan.schedule.allocations.empty() && plan.activations.empty()) {
    plan.schedule.tile_count = config.tile_count;
    OVU_TRY(place_activations(plan, config, rows));
  } else {
    // Continuing needs the same tile count and, shard by shard, the same first row, row count and
    // width as the row ranges just computed.
    bool same = plan.schedule.tile_count == config.tile_count && plan.activations.size() == rows.size();
    for (std::size_t i = 0; same && i < rows.size(); ++i) {
      const RowShardPlacement& shard = plan.activations[i];
      same = shard.row_start == rows[i].start && shard.rows == rows[i].count && shard.columns == config.hidden_size;
    }
    if (!same) return graph_error("encoder layer cannot continue a residual stream of another shape");
  }
  // plan.layers is the index recorded in this layer's stages; it grows only after both blocks
  // succeed.
  LayerBuilder layer(plan, config, row_block, std::move(rows), plan.layers);
  OVU_TRY(layer.attention_block());
  OVU_TRY(layer.feed_forward_block());
  ++plan.layers;
  return {};
}

}  // namespace

// Plans one layer into a new, empty plan.
Result<EncoderLayerPlan> plan_encoder_layer(const EncoderLayerConfig& config) {
  return plan_encoder_layer(config, EncoderLayerPlan{});
}

// Appends one layer to a plan from an earlier call; on error the plan is dropped and only the
// error is returned.
Result<EncoderLayerPlan> plan_encoder_layer(const EncoderLayerConfig& config, EncoderLayerPlan continued) {
  OVU_TRY(append_layer(continued, config));
  return continued;
}

Result<EncoderLayerPlan> plan_encoder_layers(const EncoderLayerConfig& config, std::uint32_t layers) {
  // Each layer is appended with the same configuration, so each passes the same validation and
  // continuation check.
  if (layers == 0) return graph_error("an encoder needs at least one layer");
  EncoderLayerPlan plan;
  for (std::uint32_t i = 0; i < layers; ++i) OVU_TRY(append_layer(plan, config));
  return plan;
}

// Writes the configuration as a debug record, one field per member.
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
      .field("layer", value.layer)
      .field("first_phase", value.first_phase)
      .field("phase_count", value.phase_count)
      .field("weights", value.weights)
      .field("affine", value.affine)
      .field("key_blocks", value.key_blocks)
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

// Prints the whole plan, including the schedule and every stage and seam, through debug::Record.
std::ostream& operator<<(std::ostream& os, const EncoderLayerPlan& value) {
  return debug::Record(os, "EncoderLayerPlan")
      .field("schedule", value.schedule)
      .field("activations", value.activations)
      .field("layers", value.layers)
      .field("stages", value.stages)
      .field("seams", value.seams)
      .finish();
}

}  // namespace ovu
