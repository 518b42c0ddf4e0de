/*
 * Cuts each A16 row shard into 64-column blocks that blocked planners can address. Each shard is
 * first checked against the schedule's Home allocations, looked up by tensor, tile and address.
 * The blocks then get fresh tensor numbers. Each block becomes both a BlockPlacement and a Home
 * allocation that aliases the shard and shares its lifetime. A shard's index in the list is its
 * block row, and its 64-column position is the block column.
 */
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "ovu/checked.hpp"
#include "ovu/layer/encoder_layer.hpp"
#include "rowwise/appending.hpp"

namespace ovu {
namespace {

constexpr std::uint16_t A16_BLOCK_COLUMNS = 64;
// One 16-column panel row: 16 FP16 values.
constexpr std::uint32_t PANEL_ROW_BYTES = 32;

constexpr const char* VIEW_ERROR =
    "A16 row shard views require non-empty shards of 64-column multiples held by the schedule";

// The first Home allocation of every (tensor, tile, address): a shard's own allocation, whose bytes
// and lifetime bound its views.
using HomeKey = std::tuple<std::uint64_t, std::uint16_t, std::uint32_t>;

// try_emplace keeps the first allocation seen for a key, so a later Home allocation at the same
// place never replaces the shard's own.
std::map<HomeKey, const Allocation*> homes_by_place(const Schedule& schedule) {
  std::map<HomeKey, const Allocation*> homes;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_home())
      homes.try_emplace({allocation.tensor.value, allocation.tile, allocation.address}, &allocation);
  }
  return homes;
}

}  // namespace

Result<std::vector<BlockPlacement>> view_a16_row_shards_as_blocks(Schedule& schedule,
                                                                    const std::vector<RowShardPlacement>& shards) {
  if (shards.empty()) return graph_error(VIEW_ERROR);
  const std::map<HomeKey, const Allocation*> by_place = homes_by_place(schedule);
  std::vector<const Allocation*> homes;
  std::uint64_t block_count = 0;
  for (const RowShardPlacement& shard : shards) {
    const auto found = by_place.find({shard.tensor.value, shard.tile, shard.address});
    const Allocation* home = found == by_place.end() ? nullptr : found->second;
    // Two bytes per value: a shard of 10 rows and 128 columns needs a home of at least 2560 bytes.
    const std::uint64_t bytes = std::uint64_t{shard.rows} * shard.columns * 2;
    if (shard.columns == 0 || shard.columns % A16_BLOCK_COLUMNS != 0 || home == nullptr || home->size < bytes) {
      return graph_error(VIEW_ERROR);
    }
    homes.push_back(home);
    block_count += shard.columns / A16_BLOCK_COLUMNS;
  }
  // Asks for block_count consecutive tensor numbers, one per view, handed out below in shard order
  // and then column order.
  const auto first = rowwise::next_tensor_number(schedule, {}, block_count, "A16 row shard views");
  if (!first) return std::unexpected(first.error());
  std::uint64_t next_tensor = *first;

  std::vector<BlockPlacement> blocks;
  blocks.reserve(block_count);
  std::vector<Allocation> views;
  views.reserve(block_count);
  for (std::size_t row = 0; row < shards.size(); ++row) {
    const RowShardPlacement& shard = shards[row];
    // Four panels of `rows` panel rows each: one block's bytes, contiguous in the shard.
    const std::uint32_t block_bytes = std::uint32_t{shard.rows} * PANEL_ROW_BYTES * (A16_BLOCK_COLUMNS / 16);
    // With 10 rows a block is 10 * 32 * 4 = 1280 bytes, so block column 1 starts 1280 bytes into
    // the shard.
    for (std::uint16_t column = 0; column < shard.columns / A16_BLOCK_COLUMNS; ++column) {
      // Inside the shard, whose end was checked to fit 32 bits when it was allocated.
      const std::uint32_t address = shard.address + std::uint32_t{column} * block_bytes;
      const TensorId tensor{next_tensor++};
      blocks.push_back({.tensor = tensor,
                        .tile = shard.tile,
                        .address = address,
                        .block_row = static_cast<std::uint16_t>(row),
                        .block_column = column,
                        .row_start = shard.row_start,
                        .rows = shard.rows,
                        .column_start = static_cast<std::uint16_t>(column * A16_BLOCK_COLUMNS),
                        .columns = A16_BLOCK_COLUMNS});
      views.push_back({.tensor = tensor,
                       .tile = shard.tile,
                       .address = address,
                       .size = block_bytes,
                       .live_from = homes[row]->live_from,
                       .live_until = homes[row]->live_until,
                       .kind = AllocationKind::home(),
                       .alias_of = shard.tensor});
    }
  }
  // The views are appended only after the loop because `homes` points into schedule.allocations,
  // and growing that vector earlier could move the allocations those pointers name.
  schedule.allocations.insert(schedule.allocations.end(), views.begin(), views.end());
  return blocks;
}

}  // namespace ovu
