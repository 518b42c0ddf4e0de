#pragma once
// The residual connection of a row-sharded activation: adds one FP16 matrix into another shard by
// shard, on the tiles of the destination, copying only the source shards held on other tiles.
#include <vector>

#include "ovu/error.hpp"
#include "ovu/rowwise/row_shard.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// Appends one exchange phase (each remote source shard to its destination's tile) and one compute
// phase (one "add_f16" command per destination shard, writing the sum over the destination in
// place). A destination's source is the first source shard with the same rows; tiles and tensors
// play no part in the matching. Remote sources received by one tile are staged one after another
// from 0x50000, each at a 32-byte boundary, in destination order; a source that several of a
// tile's destinations read is received once. Returns a copy of `destination`.
// Errors (the schedule is then unchanged):
//   Graph "row-sharded add requires matching non-empty inputs";
//   Graph "row-sharded add shard on tile {t} is outside the schedule's {n} tiles";
//   Graph "row-sharded add source is missing";
//   Graph "row-sharded add inputs have incompatible columns" (differing or odd column counts);
//   Graph "row-sharded add source exceeds the exchange window" (a remote shard above 32768 bytes);
//   Memory "tile {t} cannot stage {n} bytes at {address}: ..." when a tile's staged sources do
//   not fit the exchange window or meet data live there.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, const std::vector<RowShardPlacement>& destination,
    const std::vector<RowShardPlacement>& source);

}  // namespace ovu
