// The layer norm that writes A16 row shards and the residual add of C16 blocks into row shards.
#include "ovu/layer/conversions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/append_transaction.hpp"
#include "common/schedule_editing.hpp"
#include "common/stage_event.hpp"
#include "layer/block_pieces.hpp"
#include "ovu/kernels.hpp"

namespace ovu {

namespace {

constexpr const char* ADD_ERROR =
    "C16 residual add requires non-empty inputs and blocks inside one destination shard each";

// The destination shards by first row, for finding the one that holds a block's rows.
class ShardIndex {
 public:
  // Graph ADD_ERROR when two shards share a row: each block must have one shard to add into.
  // Shards without rows hold no block and are left out.
  static Result<ShardIndex> of(const std::vector<RowShardPlacement>& shards) {
    ShardIndex index;
    index.by_start_.reserve(shards.size());
    for (const RowShardPlacement& shard : shards) {
      if (shard.rows != 0) index.by_start_.push_back(&shard);
    }
    std::ranges::stable_sort(index.by_start_, {}, &RowShardPlacement::row_start);
    for (std::size_t i = 1; i < index.by_start_.size(); ++i) {
      const RowShardPlacement& before = *index.by_start_[i - 1];
      const RowShardPlacement& shard = *index.by_start_[i];
      if (std::uint32_t{before.row_start} + before.rows > shard.row_start) {
        return graph_error(ADD_ERROR, fmt::format("destination shards at rows {} and {} share rows", before.row_start,
                                                  shard.row_start));
      }
    }
    return index;
  }

  // The shard holding all of the block's rows, or null. Shards are disjoint, so only the last one
  // starting at or before the block's first row can.
  [[nodiscard]] const RowShardPlacement* holding(const BlockPlacement& block) const {
    const auto after = std::ranges::upper_bound(by_start_, block.row_start, {}, &RowShardPlacement::row_start);
    if (after == by_start_.begin()) return nullptr;
    const RowShardPlacement& shard = **std::prev(after);
    if (std::uint32_t{block.row_start} + block.rows > std::uint32_t{shard.row_start} + shard.rows) return nullptr;
    return &shard;
  }

 private:
  std::vector<const RowShardPlacement*> by_start_;
};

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
  OVU_ASSIGN_OR_RETURN(const ShardIndex shards, ShardIndex::of(destination));
  std::vector<layer::BlockPiece> pieces;
  pieces.reserve(source.size());
  for (const BlockPlacement& block : source) {
    const RowShardPlacement* shard = shards.holding(block);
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
                       planning::next_tensor_number(schedule.allocations, {}, 2 * pieces.size(),
                                                    "C16 residual add has no tensor numbers left"));
  const std::uint64_t first_phase = schedule.phases.size();
  const std::size_t first_allocation = schedule.allocations.size();
  planning::AppendTransaction transaction(schedule);
  OVU_TRY(layer::append_block_piece_rounds(schedule, next_tensor, pieces));
  transaction.commit();
  planning::stage_event("C16 residual add", "add", schedule, first_phase, first_allocation);
  return destination;
}

}  // namespace ovu
