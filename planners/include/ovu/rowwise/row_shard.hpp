#pragma once
// Row-sharded activations: a matrix spread over tiles by whole rows, one tensor per shard.
#include <cstdint>
#include <ostream>

#include "ovu/schedule.hpp"

namespace ovu {

// Rows [row_start, row_start + rows) of a row-major FP16 matrix of `columns` columns, stored as
// `tensor` on `tile` at `address`; the shard occupies rows × columns × 2 bytes.
struct RowShardPlacement {
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  TensorId tensor{};
  std::uint32_t address = 0;
  bool operator==(const RowShardPlacement&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RowShardPlacement& value);

}  // namespace ovu
