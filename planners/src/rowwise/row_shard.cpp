/*
 * Prints a RowShardPlacement as a named debug record of its tile, row range, columns, tensor and
 * address.
 */
#include "ovu/rowwise/row_shard.hpp"

#include "ovu/debug.hpp"

namespace ovu {

std::ostream& operator<<(std::ostream& os, const RowShardPlacement& value) {
  return debug::Record(os, "RowShardPlacement")
      .field("tile", value.tile)
      .field("row_start", value.row_start)
      .field("rows", value.rows)
      .field("columns", value.columns)
      .field("tensor", value.tensor)
      .field("address", value.address)
      .finish();
}

}  // namespace ovu
