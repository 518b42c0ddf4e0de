// The layer norm that writes A16 row shards and the residual add of C16 blocks into row shards.
#include "ovu/layer/conversions.hpp"

#include <fmt/format.h>

#include "layer/block_pieces.hpp"
#include "ovu/kernels.hpp"
#include "common/append_transaction.hpp"
#include "rowwise/appending.hpp"

namespace ovu {

namespace {

constexpr const char* ADD_ERROR =
    "C16 residual add requires non-empty inputs and blocks inside one destination shard each";

// The destination shard on the block's rows: the first that holds all of them.
const RowShardPlacement* shard_of(const std::vector<RowShardPlacement>& shards, const BlockPlacement& block) {
  for (const RowShardPlacement& shard : shards) {
    if (shard.row_start <= block.row_start &&
        std::uint32_t{block.row_start} + block.rows <= std::uint32_t{shard.row_start} + shard.rows) {
      return &shard;
    }
  }
  return nullptr;
}

}  // namespace

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_to_a16(Schedule& schedule,
                                                                    const std::vector<RowShardPlacement>& input,
                                                                    const AppendAffineLayerNormConfig& config) {
  OVU_ASSIGN_OR_RETURN(AppendedAffineLayerNorm norm, append_affine_layer_norm_f16(schedule, input, config));
  // The normalisation appended exactly one compute phase, last: its commands write the output
  // shards, and the kernel that stores them in panels of 16 takes the same operands.
  for (KernelCommand& command : schedule.phases.back().compute()->commands) {
    command.specialization.operation = std::string(kernels::LAYER_NORM_AFFINE_F16_TO_A16);
  }
  return norm;
}

Result<std::vector<RowShardPlacement>> append_add_f16_c16_blocks_to_row_shards(
    Schedule& schedule, const std::vector<RowShardPlacement>& destination, const std::vector<BlockPlacement>& source) {
  if (destination.empty() || source.empty()) return graph_error(ADD_ERROR, "no destination shards or no source blocks");
  std::vector<layer::BlockPiece> pieces;
  pieces.reserve(source.size());
  for (const BlockPlacement& block : source) {
    const RowShardPlacement* shard = shard_of(destination, block);
    if (shard == nullptr || block.columns == 0 || block.columns % 2 != 0 || block.rows == 0 ||
        std::uint32_t{block.column_start} + block.columns > shard->columns || shard->tile >= schedule.tile_count ||
        block.tile >= schedule.tile_count) {
      return graph_error(ADD_ERROR, fmt::format("block ({}, {}): rows {} to {}, columns {} to {}", block.block_row,
                                                block.block_column, block.row_start, block.row_start + block.rows,
                                                block.column_start, block.column_start + block.columns));
    }
    if (layer::rows_per_transfer(block.columns) == 0) {
      return graph_error(fmt::format("C16 residual add source block ({}, {}) is {} × {}, wider than one transfer per row",
                                     block.block_row, block.block_column, block.rows, block.columns));
    }
    const std::uint32_t row_bytes = std::uint32_t{shard->columns} * 2;
    const layer::BlockPiece whole{
        .block = &block,
        .first_row = 0,
        .rows = block.rows,
        .tile = shard->tile,
        .output_owner = shard->tensor,
        // Inside the shard, whose allocation fits 32 bits.
        .output_address = shard->address + (std::uint32_t{block.row_start} - shard->row_start) * row_bytes,
        .output_row_bytes = row_bytes,
        .operation = std::string(kernels::ADD_F16_C16_TO_ROW_MAJOR),
        .shape_columns = block.columns,
        .argument_tail = {block.column_start, shard->columns},
        .reads_destination = true,
        .role = "row-sharded-residual",
        .metadata = {{"label", "residual add of a C16 block"},
                     {"row_start", fmt::format("{}", block.row_start)},
                     {"column_start", fmt::format("{}", block.column_start)}}};
    for (layer::BlockPiece& piece : layer::split_for_transfer(whole)) pieces.push_back(std::move(piece));
  }
  OVU_ASSIGN_OR_RETURN(std::uint64_t next_tensor,
                       rowwise::next_tensor_number(schedule, {}, 2 * pieces.size(), "C16 residual add"));
  planning::AppendTransaction transaction(schedule);
  OVU_TRY(layer::append_block_piece_rounds(schedule, next_tensor, pieces));
  transaction.commit();
  return destination;
}

}  // namespace ovu
