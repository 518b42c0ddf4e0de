// Attention whose query, key and value buffers are packed straight from the C16 output blocks of
// the Q, K and V projections.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "attention/row_shards_internal.hpp"
#include "common/append_transaction.hpp"
#include "common/schedule_editing.hpp"
#include "common/stage_event.hpp"
#include "layer/block_pieces.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/kernels.hpp"
#include "ovu/layer/conversions.hpp"

namespace ovu {

namespace {

using attention::AttentionPackKind;

// The category of every layout error of the composition; each graph_error call adds its own detail
// after it.
constexpr const char* COMPOSITION_ERROR =
    "C16 attention composition requires one batch and blocks covering the Q, K and V matrices";
// The message next_tensor_number gives when tensor numbers run out, both for the plan's base and
// for the pieces' bindings.
constexpr const char* TENSOR_OVERFLOW = "C16 attention composition has no tensor numbers left";
// The planner name under which stage_event records the pack stages and the attention stage.
constexpr const char* PLANNER = "attention over C16 blocks";

// The kernel that packs one kind of buffer from C16 blocks; the return after the switch is reached
// only by a value that matches none of the three cases.
std::string_view pack_operation(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query: return kernels::ATTENTION_PACK_QUERY_F16_C16;
    case AttentionPackKind::Key: return kernels::ATTENTION_PACK_KEY_F16_C16;
    case AttentionPackKind::Value: return kernels::ATTENTION_PACK_VALUE_F16_C16;
  }
  return kernels::ATTENTION_PACK_QUERY_F16_C16;
}

// The kind's name, used in the coverage error of pack_pieces.
const char* kind_name(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query: return "query";
    case AttentionPackKind::Key: return "key";
    case AttentionPackKind::Value: return "value";
  }
  return "query";
}

// The name of a pack's stage in the planner's debug events.
const char* pack_stage(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query: return "pack query";
    case AttentionPackKind::Key: return "pack key";
    case AttentionPackKind::Value: return "pack value";
  }
  return "pack";
}

// The blocks of one matrix by first column, each column's blocks by first row.
class BlockIndex {
 public:
  // Groups the blocks by first column and orders each group by first row; stable_sort keeps the
  // input order among blocks with the same first row. The index holds pointers into `blocks`, so
  // that vector must outlive it and stay unchanged.
  explicit BlockIndex(const std::vector<BlockPlacement>& blocks) {
    for (const BlockPlacement& block : blocks) by_column_[block.column_start].push_back(&block);
    for (auto& [column, list] : by_column_) std::ranges::stable_sort(list, {}, &BlockPlacement::row_start);
  }

  // Calls `visit(block, first row, rows, first column, columns)` for the part of every block that
  // lies in rows [row, row + rows) and columns [column, column + columns); returns the elements
  // visited.
  template <class Visit>
  std::uint64_t visit(std::uint32_t row, std::uint32_t rows, std::uint32_t column, std::uint32_t columns,
                      Visit&& visit) const {
    std::uint64_t covered = 0;
    for (const auto& [start, list] : by_column_) {
      // Groups are walked in increasing first column, so once a group starts at or past the
      // window's end, no later one can reach into it. Groups that start left of the window are
      // still scanned, since their blocks may extend into it.
      if (start >= column + columns) break;
      // Finds the first block of the group that ends after `row`; partition_point needs the
      // group's end rows to rise with its start rows, as they do when its blocks share no rows.
      const auto first = std::ranges::partition_point(
          list, [&](const BlockPlacement* b) { return std::uint32_t{b->row_start} + b->rows <= row; });
      for (auto it = first; it != list.end() && (*it)->row_start < row + rows; ++it) {
        const BlockPlacement& b = **it;
        const std::uint32_t c0 = std::max<std::uint32_t>(column, b.column_start);
        const std::uint32_t c1 = std::min<std::uint32_t>(column + columns, std::uint32_t{b.column_start} + b.columns);
        if (c0 >= c1) continue;
        const std::uint32_t r0 = std::max<std::uint32_t>(row, b.row_start);
        const std::uint32_t r1 = std::min<std::uint32_t>(row + rows, std::uint32_t{b.row_start} + b.rows);
        // Example: a window of rows 10 to 30 and columns 64 to 128, with a block at rows 0 to 16
        // and columns 64 to 128, gives r0 10, r1 16, c0 64 and c1 128. That calls visit(b, 10, 6,
        // 64, 64) and adds 384 covered elements.
        visit(b, r0, r1 - r0, c0, c1 - c0);
        covered += std::uint64_t{r1 - r0} * (c1 - c0);
      }
    }
    return covered;
  }

 private:
  // Non-owning pointers keyed by first column, each vector sorted by first row.
  std::map<std::uint16_t, std::vector<const BlockPlacement*>> by_column_;
};

// One buffer a pack phase fills: rows [row_start, row_start + rows) of one head.
struct PackTarget {
  std::uint16_t head = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t tile = 0;
  TensorId buffer{};
  std::uint32_t address = 0;
};

// Query buffers come one per attention task. Key and value buffers come one per key/value
// placement, which holds both; the kind picks the tensor and the address.
std::vector<PackTarget> pack_targets(const FlashAttentionPlan& plan, AttentionPackKind kind) {
  std::vector<PackTarget> targets;
  if (kind == AttentionPackKind::Query) {
    for (const AttentionTaskPlacement& t : plan.tasks) {
      targets.push_back({t.head, t.query_row_start, t.query_rows, t.tile, t.query, t.query_address});
    }
    return targets;
  }
  const bool key = kind == AttentionPackKind::Key;
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    targets.push_back({kv.head, kv.key_row_start, kv.key_rows, kv.tile, key ? kv.key_tensor : kv.value_tensor,
                       key ? kv.key_address : kv.value_address});
  }
  return targets;
}

Result<std::vector<layer::BlockPiece>> pack_pieces(const FlashAttentionPlan& plan, AttentionPackKind kind,
                                                   const BlockIndex& blocks) {
  // Head h takes columns h * d to (h + 1) * d of the projection. A buffer row holds
  // padded_head_dimension FP16 values, so a padded dimension of 72 gives 144-byte rows.
  const std::uint32_t d = plan.head_dimension;
  const std::uint32_t row_bytes = std::uint32_t{plan.padded_head_dimension} * 2;
  std::vector<layer::BlockPiece> pieces;
  for (const PackTarget& target : pack_targets(plan, kind)) {
    bool fits = true;
    const std::uint64_t covered = blocks.visit(
        target.row_start, target.rows, std::uint32_t{target.head} * d, d,
        [&](const BlockPlacement& block, std::uint32_t row, std::uint32_t rows, std::uint32_t column,
            std::uint32_t columns) {
          // The lambda cannot return an error, so a block too wide for one row per transfer is
          // noted here and reported after the visit.
          fits = fits && layer::rows_per_transfer(block.columns) > 0;
          // The argument tail is the part's first column inside the block, its first column inside
          // the head, and its width. With d 64, head 1 spans columns 64 to 128, and a block at
          // columns 96 to 160 gives the part 96 to 128 with tail {0, 32, 32}. A part at row 20 of
          // a target starting at row 16, with 128-byte rows, writes from target.address + 512.
          const layer::BlockPiece whole{
              .block = &block,
              .first_row = static_cast<std::uint16_t>(row - block.row_start),
              .rows = static_cast<std::uint16_t>(rows),
              .tile = target.tile,
              .output_owner = target.buffer,
              // Inside the buffer, which the relocation placed in 32-bit SRAM.
              .output_address = target.address + (row - target.row_start) * row_bytes,
              .output_row_bytes = row_bytes,
              .operation = std::string(pack_operation(kind)),
              .shape_columns = d,
              .argument_tail = {column - block.column_start, column - std::uint32_t{target.head} * d, columns},
              .reads_destination = false,
              .role = fmt::format("head-{}-rows-{}", target.head, row),
              .metadata = {{"head", fmt::format("{}", target.head)},
                           {"row_start", fmt::format("{}", row)},
                           {"rows", fmt::format("{}", rows)},
                           {"columns", fmt::format("{}", block.columns)}}};
          for (layer::BlockPiece& piece : layer::split_for_transfer(whole)) pieces.push_back(std::move(piece));
        });
    if (!fits) return graph_error(COMPOSITION_ERROR, "a block is wider than one transfer per row");
    // Every value of the target must come from some block: 16 rows with d 64 expect 1024 covered
    // elements, and a gap leaves fewer.
    if (covered != std::uint64_t{target.rows} * d) {
      return graph_error(COMPOSITION_ERROR, fmt::format("the {} blocks cover {} of the {} values of head {}, rows {} to {}",
                                                        kind_name(kind), covered, std::uint64_t{target.rows} * d,
                                                        target.head, target.row_start, target.row_start + target.rows));
    }
  }
  return pieces;
}

}  // namespace

// Checks the inputs, then plans the attention and builds all pack pieces before anything is
// appended. It appends the query, key and value packs ahead of the plan's own phases. Finally it
// sets the lifetimes of the appended allocations so that buffers start live where they are first
// written.
Result<FlashAttentionPlan> append_flash_attention_from_c16_qkv(Schedule& schedule,
                                                               const std::vector<BlockPlacement>& query,
                                                               const std::vector<BlockPlacement>& key,
                                                               const std::vector<BlockPlacement>& value,
                                                               const FlashAttentionConfig& config) {
  if (config.batch_size != 1) return graph_error(COMPOSITION_ERROR, fmt::format("batch {}", config.batch_size));
  if (query.empty() || key.empty() || value.empty()) return graph_error(COMPOSITION_ERROR, "a block list is empty");
  const std::uint64_t tiles = schedule.tile_count;
  // Each block's tile must lie inside this schedule, since the packs read each block on its tile.
  for (const auto* list : {&query, &key, &value}) {
    for (const BlockPlacement& block : *list) {
      if (block.tile >= tiles) {
        return graph_error(COMPOSITION_ERROR, fmt::format("a block lies on tile {}, outside the schedule's {} tiles",
                                                          block.tile, tiles));
      }
    }
  }
  OVU_ASSIGN_OR_RETURN(FlashAttentionPlan plan, plan_flash_attention(config));
  OVU_TRY(attention::relocate_appended_attention(schedule, plan, config.data_base, config.data_limit));
  OVU_ASSIGN_OR_RETURN(const std::uint64_t tensor_base,
                       planning::next_tensor_number(schedule.allocations, {}, 0, TENSOR_OVERFLOW));
  OVU_TRY(attention::remap_attention_tensors(plan, tensor_base));
  // The renumbered plan tensors are passed to next_tensor_number together with the schedule's
  // allocations, so the pieces' numbers are chosen with the plan's numbers in view.
  std::vector<TensorId> planned;
  planned.reserve(plan.schedule.allocations.size());
  for (const Allocation& a : plan.schedule.allocations) planned.push_back(a.tensor);

  // Pack pieces are built before anything is appended, so that a layout error changes nothing.
  std::vector<std::pair<AttentionPackKind, std::vector<layer::BlockPiece>>> packs;
  for (const auto& [blocks, kind] : {std::pair{&query, AttentionPackKind::Query}, std::pair{&key, AttentionPackKind::Key},
                                     std::pair{&value, AttentionPackKind::Value}}) {
    OVU_ASSIGN_OR_RETURN(auto pieces, pack_pieces(plan, kind, BlockIndex(*blocks)));
    packs.emplace_back(kind, std::move(pieces));
  }
  // Two tensor numbers are reserved per piece, one for each of the address bindings that alias its
  // source block and its destination.
  std::size_t piece_count = 0;
  for (const auto& [kind, pieces] : packs) piece_count += pieces.size();
  OVU_ASSIGN_OR_RETURN(std::uint64_t next_tensor,
                       planning::next_tensor_number(schedule.allocations, planned, 2 * piece_count, TENSOR_OVERFLOW));

  planning::AppendTransaction transaction(schedule);
  // Each buffer is live from the first compute phase that packs into it.
  std::unordered_map<TensorId, std::uint64_t> written;
  // The packs run in the order query, key, value, each as its own rounds after the previous one.
  for (const auto& [kind, pieces] : packs) {
    const std::uint64_t first_phase = schedule.phases.size();
    const std::size_t first_allocation = schedule.allocations.size();
    OVU_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> phases,
                         layer::append_block_piece_rounds(schedule, next_tensor, pieces));
    // try_emplace keeps the first compute phase that writes a buffer, which is the phase from
    // which the buffer must be live.
    for (const layer::BlockPiece& piece : pieces) written.try_emplace(piece.output_owner, phases.front());
    planning::stage_event(PLANNER, pack_stage(kind), schedule, first_phase, first_allocation);
  }

  // Buffers the plan reserved from its start become live with its first phase after the shift,
  // so that they claim nothing of the schedule's phases before it.
  for (Allocation& a : plan.schedule.allocations) {
    // Only home buffers starting at phase 0 move; the others already start inside the plan.
    if (a.kind.is_home() && a.live_from == 0) a.live_from = 1;
  }
  const std::uint64_t first_plan_phase = schedule.phases.size();
  const std::size_t first_plan_allocation = schedule.allocations.size();
  OVU_TRY(append_child_schedule(schedule, plan.schedule));
  // The packs write the buffers before the plan's first phase; the staging of the plan's first
  // round starts with that round.
  for (std::size_t i = first_plan_allocation; i < schedule.allocations.size(); ++i) {
    Allocation& a = schedule.allocations[i];
    // Staged allocations take their staging phase. The others take the pack's first compute phase
    // if a pack wrote their tensor, so they hold what the packs wrote. The rest keep the phase the
    // append gave them.
    if (const auto staged = a.kind.staging_phase()) {
      a.live_from = *staged;
    } else if (const auto found = written.find(a.tensor); found != written.end()) {
      a.live_from = found->second;
    }
  }
  // Committed only once every pack and the plan have been appended; the attention's stage event
  // follows.
  transaction.commit();
  planning::stage_event(PLANNER, "attention", schedule, first_plan_phase, first_plan_allocation);
  // The returned plan carries the renumbered tensors and placements that later stages read.
  return plan;
}

}  // namespace ovu
