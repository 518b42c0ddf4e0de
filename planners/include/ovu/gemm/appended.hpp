#pragma once
// GEMMs appended to a schedule that already holds data: the blocked plan is rotated onto the
// tiles with the least resident data and its blocks are placed around the parent's storage
// (weights where the parent never stores anything, activations where nothing of the parent is
// live after its last phase); then a prelude moves the FP16 activation blocks an earlier operator
// left on the tiles (A16 blocks) to where the GEMM reads them, and the GEMM's phases follow.
#include <cstdint>
#include <ostream>
#include <unordered_set>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/gemm/config.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// `plan_blocked_gemm(config)` rotated by `choose_resident_tile_rotation_in_arenas` and with its A,
// B and C blocks relocated around `parent`'s allocations: B blocks (resident) from the top of the
// policy's resident arenas, clear of anything the parent ever stores; A and C blocks from the
// bottom of its transient arenas, clear of what the parent still holds at its end. Tensors and
// phases are still numbered from 0. `parent` is not modified.
[[nodiscard]] Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                                  const BlockedGemmConfig& config,
                                                                                  const MemoryPolicy& memory);

// The rotation r (0 .. parent tile count - 1) that moves the child block of tile s to tile
// (s + r) mod n with the smallest (largest per-tile load, sum of squared loads, r), a tile's load
// being the parent's resident bytes inside `arenas` plus the child bytes moved onto it.
[[nodiscard]] std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                                    const std::vector<BlockPlacement>& child_resident,
                                                                    std::uint32_t element_bytes,
                                                                    const std::vector<MemoryArena>& arenas);

// Moves every tile t of the plan (placements, allocations, transfers, commands, peak SRAM) to
// (t + rotation) mod tile_count.
[[nodiscard]] Status rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// What the caller of an appended GEMM fills and consumes: the weight blocks and the output blocks,
// with their final tensors, tiles and addresses.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right{};
  std::vector<BlockPlacement> output{};
  bool operator==(const AppendedBlockedGemm&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AppendedBlockedGemm& value);

// Appends an FP16 (or FP8-weight) GEMM whose left operand is `inputs`, A16 blocks already in
// `schedule`: one block per planned A block with the same rows and columns. The inputs are only
// read; the caller ends their lifetimes. Weights go to the single arena [data_base, data_limit).
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, const std::vector<BlockPlacement>& inputs, const BlockedGemmConfig& config);
// As above with the weights in `arenas` and activations in [data_base, data_limit).
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, const std::vector<BlockPlacement>& inputs, const BlockedGemmConfig& config,
    const std::vector<MemoryArena>& arenas);
// As above with weights in the policy's resident arenas and activations in its transient arenas.
// On error `schedule` is left unchanged.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, const std::vector<BlockPlacement>& inputs, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

// Appends `child` after `parent`: child lifetimes, staging phases and compute op identifiers are
// shifted by the parent's phase count (a live_from of 0 and a resident end stay), allocations and
// phases are moved over in order (leaving `child` empty) and peak SRAM is merged by maximum.
[[nodiscard]] Status append_child_schedule(Schedule& parent, Schedule& child);

// Adds `base` to every tensor identifier of the plan.
[[nodiscard]] Status remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t base);

// A blocks die with the plan's last phase; C blocks start at phase 1 so that a later phase shift
// moves them.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// Every Home allocation of the given tensors becomes live from `live_from`.
void set_appended_gemm_left_start(Schedule& schedule, const std::unordered_set<TensorId>& tensors,
                                  std::uint64_t live_from);

}  // namespace ovu
