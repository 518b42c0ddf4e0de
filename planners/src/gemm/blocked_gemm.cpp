/*
 * Builds a blocked GEMM plan: derives the geometry, lays out every A, B and output block as a
 * resident home allocation, then appends the compute waves. place_blocks drives a ResidentPlacer,
 * which keeps one bump cursor per tile starting at data_base. Blocks take tiles round-robin by
 * index modulo the tile count: A blocks from index 0, B blocks continuing from left_count, and
 * output blocks shifted one tile on. Tensor ids run through the A blocks, then B, then the outputs
 * from output_tensor_base. Placement must finish, and its cursor checks pass, before append_waves
 * reads the tiles and addresses.
 */
#include "ovu/gemm/blocked.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "gemm/geometry.hpp"
#include "gemm/wave_schedule.hpp"
#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/memory/policy.hpp"

namespace ovu {

namespace gemm {

namespace {

// Packs resident blocks upwards from `data_base`, one cursor per tile, recording one resident
// Home allocation per block.
class ResidentPlacer {
 public:
  // Every tile's cursor starts at data_base. config_ is kept by reference, so the config must
  // outlive the placer.
  ResidentPlacer(Schedule& schedule, const BlockedGemmConfig& config)
      : schedule_(schedule), config_(config), cursors_(config.tile_count, config.data_base) {}

  Result<std::uint16_t> home_tile(std::uint64_t index) const {
    // Round-robin assignment: with 4 tiles, index 6 goes to tile 2.
    const auto tile = checked_cast<std::uint16_t>(index % config_.tile_count);
    if (!tile) return graph_error("GEMM tile index overflow");
    return *tile;
  }

  // The address the next place() call on this tile will return.
  [[nodiscard]] std::uint32_t cursor(std::uint16_t tile) const { return cursors_[tile]; }

  // Places `size` bytes of `tensor` on `tile` and returns the address.
  Result<std::uint32_t> place(TensorId tensor, std::uint16_t tile, std::uint32_t size) {
    // Bump allocation with no alignment step. With data_base 0x1000, sizes 0x200 and then 0x400
    // get 0x1000 and 0x1200, leaving the cursor at 0x1600, so addresses stay aligned only as far
    // as data_base and the block sizes keep them.
    const std::uint32_t address = cursors_[tile];
    const auto next = checked_add<std::uint32_t>(address, size);
    if (!next) return memory_error("GEMM data address overflow");
    cursors_[tile] = *next;
    schedule_.allocations.push_back(Allocation{.tensor = tensor,
                                               .tile = tile,
                                               .address = address,
                                               .size = size,
                                               .live_from = 0,
                                               .live_until = RESIDENT,
                                               .kind = AllocationKind::home()});
    return address;
  }

  // The lowest tile whose blocks run past the data limit, and the same for the fixed scratch:
  // a tile holding several blocks may run from a window below the accumulators into them, or
  // from a window just above them into the expansion scratch, which the single-block check of
  // the memory map cannot see.
  Status check(const GemmGeometry& g) const {
    // Every tile is checked against the limit before any accumulator check, so a limit overrun is
    // reported in preference to an overlap.
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      if (cursors_[tile] > config_.data_limit) {
        return memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                        cursors_[tile], config_.data_limit));
      }
    }
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      const std::uint32_t cursor = cursors_[tile];
      // Fires only when the data window starts below the end of the accumulator scratch and a
      // tile's blocks reach past ACCUMULATOR_ADDRESS. cursor > data_base leaves out tiles that
      // hold nothing.
      if (config_.data_base < g.interleaved_scratch_end && cursor > ACCUMULATOR_ADDRESS &&
          cursor > config_.data_base) {
        return memory_error("GEMM operands do not fit their required OVU21 memory elements",
                            fmt::format("the blocks of tile {} run from 0x{:x} to 0x{:x}, into the accumulators at "
                                        "0x{:x}..0x{:x}",
                                        tile, config_.data_base, cursor, ACCUMULATOR_ADDRESS,
                                        g.interleaved_scratch_end));
      }
    }
    return {};
  }

 private:
  Schedule& schedule_;
  const BlockedGemmConfig& config_;
  std::vector<std::uint32_t> cursors_;
};

Status place_blocks(const BlockedGemmConfig& config, const GemmGeometry& g, BlockedGemmPlan& plan) {
  ResidentPlacer placer(plan.schedule, config);
  // Element size for A and output blocks. B blocks use right_block_bytes, which already uses the
  // weight element size.
  const std::uint32_t e = g.element_bytes;
  plan.left.reserve(g.left_count);
  plan.right.reserve(g.right_count);
  plan.output.reserve(g.output_block_count);
  // One home allocation per block of the three kinds.
  plan.schedule.allocations.reserve(g.left_count + g.right_count + g.output_block_count);

  // A blocks walk the tiles round-robin from tile 0.
  for (std::uint16_t r = 0; r < g.row_grid; ++r) {
    const std::uint16_t rows = g.block_rows(r);
    // For example, 30 rows with an inner block of 32 in FP32 give 30 * 32 * 4 = 3840 bytes.
    const std::uint32_t size = static_cast<std::uint32_t>(rows) * config.inner_block_dimension * e;
    for (std::uint16_t j = 0; j < g.inner_grid; ++j) {
      // The row-major index is both the tensor id and the round-robin position.
      const std::uint64_t index = static_cast<std::uint64_t>(g.inner_grid) * r + j;
      OVU_ASSIGN_OR_RETURN(const std::uint16_t tile, placer.home_tile(index));
      OVU_ASSIGN_OR_RETURN(const std::uint32_t address, placer.place(TensorId{index}, tile, size));
      plan.left.push_back(BlockPlacement{.tensor = TensorId{index},
                                         .tile = tile,
                                         .address = address,
                                         .block_row = r,
                                         .block_column = j,
                                         .row_start = g.block_row_start(r),
                                         .rows = rows,
                                         .column_start = static_cast<std::uint16_t>(j * config.inner_block_dimension),
                                         .columns = config.inner_block_dimension});
    }
  }
  // B blocks continue the round-robin where A stopped.
  for (std::uint16_t j = 0; j < g.inner_grid; ++j) {
    for (std::uint16_t c = 0; c < g.column_grid; ++c) {
      // Offset by left_count in both the tensor id and the tile index, so B ids follow A ids and B
      // blocks continue the round-robin.
      const std::uint64_t index = static_cast<std::uint64_t>(g.column_grid) * j + c;
      const TensorId tensor{g.left_count + index};
      OVU_ASSIGN_OR_RETURN(const std::uint16_t tile, placer.home_tile(g.left_count + index));
      OVU_ASSIGN_OR_RETURN(const std::uint32_t address, placer.place(tensor, tile, g.right_block_bytes));
      plan.right.push_back(BlockPlacement{.tensor = tensor,
                                          .tile = tile,
                                          .address = address,
                                          .block_row = j,
                                          .block_column = c,
                                          .row_start = static_cast<std::uint16_t>(j * config.inner_block_dimension),
                                          .rows = config.inner_block_dimension,
                                          .column_start = static_cast<std::uint16_t>(c * config.block_dimension),
                                          .columns = config.block_dimension});
    }
  }
  // Output block i sits one tile after the tile that computes it, so its final store is a
  // real tile-to-tile transfer whenever more than one tile is used.
  for (std::uint16_t r = 0; r < g.row_grid; ++r) {
    const std::uint16_t rows = g.block_rows(r);
    const std::uint32_t size = static_cast<std::uint32_t>(config.block_dimension) * rows * e;
    for (std::uint16_t c = 0; c < g.column_grid; ++c) {
      const std::uint64_t index = static_cast<std::uint64_t>(g.column_grid) * r + c;
      const TensorId tensor{g.output_tensor_base + index};
      // index + 1 puts output block 0 on tile 1 (mod tile count); with one tile, every block stays
      // on tile 0.
      OVU_ASSIGN_OR_RETURN(const std::uint16_t tile, placer.home_tile(index + 1));
      // Read before place() so the recorded address is exactly the one place() assigns; its return
      // value is then discarded.
      const std::uint32_t address = placer.cursor(tile);
      plan.output.push_back(BlockPlacement{.tensor = tensor,
                                           .tile = tile,
                                           .address = address,
                                           .block_row = r,
                                           .block_column = c,
                                           .row_start = g.block_row_start(r),
                                           .rows = rows,
                                           .column_start = static_cast<std::uint16_t>(c * config.block_dimension),
                                           .columns = config.block_dimension});
      OVU_TRY(placer.place(tensor, tile, size));
    }
  }
  // Runs once all three kinds are placed, so each cursor covers every block on its tile.
  return placer.check(g);
}

}  // namespace

}  // namespace gemm

Result<BlockedGemmPlan> plan_blocked_gemm(BlockedGemmConfig config) {
  // A geometry failure returns before any schedule content is built.
  OVU_ASSIGN_OR_RETURN(const gemm::GemmGeometry geometry, gemm::derive_geometry(config));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  // Blocks first: the waves read their tiles and addresses.
  OVU_TRY(gemm::place_blocks(config, geometry, plan));
  // The waves are appended to plan.schedule after the block allocations.
  OVU_TRY(gemm::append_waves(config, geometry, plan));
  return plan;
}

std::ostream& operator<<(std::ostream& os, const BlockedGemmPlan& value) {
  return debug::Record(os, "BlockedGemmPlan")
      .field("schedule", value.schedule)
      .field("left", value.left)
      .field("right", value.right)
      .field("output", value.output)
      .finish();
}

}  // namespace ovu
