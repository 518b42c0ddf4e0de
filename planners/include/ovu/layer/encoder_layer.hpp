#pragma once
// One transformer encoder layer composed from the operator planners into a single static schedule:
// layer norm, the Q/K/V projections, attention over row shards, the output projection, a residual
// add, a second layer norm, the two feed-forward GEMMs with GELU between, and a second residual add.
// Every operator is appended to the same growing schedule and every tensor that nothing reads any
// more has its lifetime ended, so later operators reuse its storage.
//
// Every operator reads the previous one's result on the card: the layer norms write A16 row
// shards the GEMMs read as A16 blocks, the attention packs its buffers from the projections' C16
// blocks, and the residual adds read the C16 blocks of the projections before them
// (ovu/layer/conversions.hpp). The program takes the input activations (the residual stream) and
// leaves the output activations in the same row shards; the host fills only the input rows, the
// weights and the layer-norm parameters. Layers appended to a plan continue its residual stream.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/rowwise/row_shard.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// The layer's shape and resources. The defaults are the standard layer: sequence 512, hidden
// 1024, 16 heads, feed-forward 4096, FP16, all 1472 tiles.
struct EncoderLayerConfig {
  std::uint16_t sequence_length = 512;
  std::uint16_t hidden_size = 1024;
  std::uint16_t attention_heads = 16;
  std::uint16_t feed_forward_size = 4096;
  std::uint16_t tile_count = 1472;
  std::uint32_t data_base = 0xa0000;   // per-tile data window [data_base, data_limit)
  std::uint32_t data_limit = 0xe8000;
  std::uint32_t epsilon_bits = 0x3727c5ac;  // layer norm epsilon 1e-5 as single-precision bits
  // Rows per row shard of the activations and per row block of every GEMM; 0 lets the GEMM
  // row-block tuning choose for the output projection.
  std::uint16_t row_block_dimension = 0;
  bool operator==(const EncoderLayerConfig&) const = default;
};

// One operator of the layer: the phases it appended and the parameters the host fills.
struct LayerStage {
  std::string name;
  std::uint32_t layer = 0;  // the layer it belongs to, from 0
  std::uint64_t first_phase = 0;
  std::uint64_t phase_count = 0;
  std::vector<BlockPlacement> weights{};      // GEMM weight (B) blocks
  std::vector<RowShardPlacement> affine{};    // layer norm scale and shift rows
  std::vector<std::uint16_t> key_blocks{};    // attention: the rows of each key block, in order
  bool operator==(const LayerStage&) const = default;
};

// A place where one operator's result would not feed the next, so that the host would fill the
// next operator's inputs. The planner closes every seam, so a plan lists none; the record stays
// for callers that report them.
struct LayerSeam {
  std::string producer;
  std::string consumer;
  std::string reason;
  std::vector<TensorId> dropped{};               // the producer's results, released unread
  std::vector<BlockPlacement> host_blocks{};     // the consumer's inputs filled by the host, as blocks
  std::vector<RowShardPlacement> host_shards{};  // ... or as row shards
  bool operator==(const LayerSeam&) const = default;
};

struct EncoderLayerPlan {
  Schedule schedule{};
  // The residual stream: the layer's input rows, which the two residual adds overwrite in place
  // with the layer's output.
  std::vector<RowShardPlacement> activations{};
  std::uint32_t layers = 0;          // layers planned into the schedule
  std::vector<LayerStage> stages{};  // in program order, every layer's
  std::vector<LayerSeam> seams{};    // none: every operator feeds the next on the card
  bool operator==(const EncoderLayerPlan&) const = default;
};

// Plans the layer: the residual stream is one resident row-major FP16 shard per row block, shard
// i on tile i at `data_base`. Errors: Graph "encoder layer requires non-zero dimensions, heads
// dividing the hidden size, 64-column multiples, at least 12 rows, and an aligned SRAM window" for
// a bad configuration, Graph "encoder layer row blocks do not match the attention query blocks"
// when the chosen row blocks are not the attention's query blocks, Graph "encoder layer needs more
// than {tiles} tiles" and Memory "encoder layer activation shard {i} exceeds 0x{limit}" when the
// residual stream does not fit; any planner's error unchanged.
[[nodiscard]] Result<EncoderLayerPlan> plan_encoder_layer(const EncoderLayerConfig& config);

// Appends one more layer to `continued` (a plan of one or more layers, or an empty plan), reading
// its residual stream and leaving the new layer's output in the same shards. Errors as above, and
// Graph "encoder layer cannot continue a residual stream of another shape" when the stream is not
// cut in this configuration's row blocks and width or the tile counts differ.
[[nodiscard]] Result<EncoderLayerPlan> plan_encoder_layer(const EncoderLayerConfig& config,
                                                          EncoderLayerPlan continued);

// `layers` layers of the same configuration in one schedule, each continuing the previous one's
// residual stream. Graph "an encoder needs at least one layer" for 0.
[[nodiscard]] Result<EncoderLayerPlan> plan_encoder_layers(const EncoderLayerConfig& config, std::uint32_t layers);

// Views every A16 row shard (columns stored in panels of 16, so any 64-column slice is contiguous)
// as the 64-column A16 blocks a GEMM reads: one new tensor per block with a Home allocation inside
// the shard's bytes, live from the shard's own first phase for as long as the shard is resident.
// Shard i gives block row i. Ending the shards' lifetimes ends the views with them.
// Errors: Graph "A16 row shard views require non-empty shards of 64-column multiples held by the
// schedule" (no shards, a width that is not a multiple of 64, or a shard without a Home allocation
// of its tensor on its tile); Graph "A16 row shard views have no tensor numbers left".
[[nodiscard]] Result<std::vector<BlockPlacement>> view_a16_row_shards_as_blocks(
    Schedule& schedule, const std::vector<RowShardPlacement>& shards);

std::ostream& operator<<(std::ostream& os, const EncoderLayerConfig& value);
std::ostream& operator<<(std::ostream& os, const LayerStage& value);
std::ostream& operator<<(std::ostream& os, const LayerSeam& value);
std::ostream& operator<<(std::ostream& os, const EncoderLayerPlan& value);

}  // namespace ovu
