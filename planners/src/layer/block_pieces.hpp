#pragma once
// Moving rows of C16 blocks (row-major FP16 GEMM output blocks) to the tiles whose kernels read
// them, in pieces of whole rows that each fit one transfer, and the phases that do it (not
// installed; the conversions of the layer share it).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu::layer {

// One kernel command over rows [first_row, first_row + rows) of a C16 block. The command writes
// `rows` rows of the destination bytes starting at `output_address` (row stride
// `output_row_bytes`) on `tile`, inside the storage of `output_owner`; it reads the block's rows,
// received into the exchange window when the block lies on another tile.
struct BlockPiece {
  const BlockPlacement* block = nullptr;
  std::uint16_t first_row = 0;  // within the block
  std::uint16_t rows = 0;
  std::uint16_t tile = 0;
  TensorId output_owner{};
  std::uint32_t output_address = 0;  // of the piece's first row
  std::uint32_t output_row_bytes = 0;
  // The command: operation, shape [rows, shape_columns], arguments [rows, argument_tail...],
  // and its first input: the destination itself (an in-place update) or the piece.
  std::string operation;
  std::uint64_t shape_columns = 0;
  std::vector<std::uint32_t> argument_tail{};
  bool reads_destination = false;
  std::string role;
  CommandMetadata metadata{};
};

// The most rows of a `columns`-wide FP16 block one transfer carries; 0 when not even one row fits.
[[nodiscard]] std::uint16_t rows_per_transfer(std::uint16_t columns);

// Cuts a piece into pieces of at most rows_per_transfer(block columns) rows, each writing its
// own rows of the destination.
[[nodiscard]] std::vector<BlockPiece> split_for_transfer(const BlockPiece& piece);

// Appends the phases that run `pieces`: rounds of one exchange phase (the remote pieces, each
// staged in its receiving tile's exchange window after the previous one, 32-byte aligned) and one
// compute phase (every command of the round). A piece goes to the first round where its receiving
// tile still has room; local pieces run in the first round. The source and destination of every
// command are address bindings (empty lifetimes, declared aliases of the block and of
// `output_owner`). Returns the indices of the compute phases appended. Memory errors of the
// exchange window name the tile; on error the schedule may hold partial additions.
[[nodiscard]] Result<std::vector<std::uint64_t>> append_block_piece_rounds(Schedule& schedule,
                                                                           std::uint64_t& next_tensor,
                                                                           const std::vector<BlockPiece>& pieces);

}  // namespace ovu::layer
