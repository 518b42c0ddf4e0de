#include "ovu/attention/row_shards.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "attention/flash_attention_internal.hpp"
#include "attention/row_shards_internal.hpp"
#include "common/append_transaction.hpp"
#include "common/schedule_editing.hpp"
#include "common/stage_event.hpp"
#include "common/staging.hpp"
#include "ovu/checked.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/kernels.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/memory/tile_map.hpp"

namespace ovu {

namespace attention {

namespace {

// Bytes of one 16-column panel row of an A16 row shard.
constexpr std::uint64_t PANEL_ROW_BYTES = 32;
constexpr std::uint64_t PANEL_COLUMNS = 16;

std::string decimal(std::uint64_t value) { return fmt::format("{}", value); }

Result<TensorId> draw_tensor(std::uint64_t& next_tensor) {
  if (next_tensor == std::numeric_limits<std::uint64_t>::max()) return graph_error("attention tensor ID overflow");
  return TensorId{next_tensor++};
}

// One buffer relocation moves: its tensor, tile, size and the placement field holding its address.
struct Region {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
  std::uint32_t* address = nullptr;
};

std::vector<Region> regions_to_move(FlashAttentionPlan& plan) {
  const std::uint64_t d = plan.head_dimension;
  const std::uint64_t p = plan.padded_head_dimension;
  const std::uint64_t c = plan.key_block_columns;
  std::vector<Region> regions;
  regions.reserve(plan.tasks.size() * 4 + plan.key_values.size() * 2);
  // The plan placed every one of these in a 32-bit window, so the sizes fit 32 bits.
  const auto size = [](std::uint64_t bytes) { return static_cast<std::uint32_t>(bytes); };
  for (AttentionTaskPlacement& t : plan.tasks) {
    const std::uint64_t r = t.query_rows;
    regions.push_back({t.query, t.tile, size(p * r * 2), &t.query_address});
    regions.push_back({t.accumulator, t.tile, size((d * 4 + ROW_EXTRA_BYTES) * r), &t.accumulator_address});
    regions.push_back({t.weights, t.tile, size((c * 2 + ROW_EXTRA_BYTES) * r), &t.weights_address});
    regions.push_back({t.output, t.tile, size(d * r * 2), &t.output_address});
  }
  for (AttentionKeyValuePlacement& kv : plan.key_values) {
    regions.push_back({kv.key_tensor, kv.tile, kv.matrix_size, &kv.key_address});
    regions.push_back({kv.value_tensor, kv.tile, kv.matrix_size, &kv.value_address});
  }
  return regions;
}

// The source of one pack command: a shard, the head whose columns it copies, and where they go.
struct PackItem {
  const RowShardPlacement* shard = nullptr;
  std::uint16_t head = 0;
  std::uint16_t destination = 0;
  TensorId output{};
};

using RowKey = std::pair<std::uint16_t, std::uint16_t>;  // (row_start, rows)

Result<std::vector<PackItem>> pack_items(const std::vector<RowShardPlacement>& source, const FlashAttentionPlan& plan,
                                         AttentionPackKind kind) {
  // The first shard of each row range wins, as a list search would find it.
  std::map<RowKey, const RowShardPlacement*> by_rows;
  for (const RowShardPlacement& shard : source) by_rows.try_emplace(RowKey{shard.row_start, shard.rows}, &shard);
  std::vector<PackItem> items;
  if (kind == AttentionPackKind::Query) {
    items.reserve(plan.tasks.size());
    for (const AttentionTaskPlacement& t : plan.tasks) {
      const auto match = by_rows.find({t.query_row_start, t.query_rows});
      if (match == by_rows.end()) return graph_error("attention query shard is missing");
      items.push_back({match->second, t.head, t.tile, t.query});
    }
    return items;
  }
  items.reserve(plan.key_values.size());
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    const auto match = by_rows.find({kv.key_row_start, kv.key_rows});
    if (match == by_rows.end()) return graph_error("attention key/value shard is missing");
    items.push_back(
        {match->second, kv.head, kv.tile, kind == AttentionPackKind::Key ? kv.key_tensor : kv.value_tensor});
  }
  return items;
}

std::string_view pack_operation(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query: return kernels::ATTENTION_PACK_QUERY_F16;
    case AttentionPackKind::Key: return kernels::ATTENTION_PACK_KEY_F16;
    case AttentionPackKind::Value: return kernels::ATTENTION_PACK_VALUE_F16;
  }
  return kernels::ATTENTION_PACK_QUERY_F16;
}

KernelCommand planner_command(std::uint16_t tile, TensorId output, TensorId input, std::vector<std::uint32_t> arguments,
                              std::string_view operation, std::vector<std::uint64_t> shape, std::string role,
                              std::map<std::string, std::string> metadata) {
  return {.tile = tile,
          .output = output,
          .inputs = {input, input},
          .arguments = std::move(arguments),
          .specialization = {.operation = std::string(operation),
                             .shape = std::move(shape),
                             .worker_count = kernels::PLANNER_WORKERS,
                             .role = std::move(role),
                             .alignment = BUFFER_ALIGNMENT},
          .metadata = std::move(metadata)};
}

// The receive buffers of one appended exchange phase; exhausting the window is a Graph error.
planning::StagingArea staging_area(const Schedule& schedule, std::uint64_t exchange_phase, std::string operation) {
  return planning::StagingArea::of(schedule.allocations, schedule.tile_count, exchange_phase, std::move(operation),
                                   CompileErrorKind::Graph);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query: return os << "Query";
    case AttentionPackKind::Key: return os << "Key";
    case AttentionPackKind::Value: return os << "Value";
  }
  return os << "AttentionPackKind(?)";
}

Status relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan, std::uint32_t data_base,
                                   std::uint32_t data_limit) {
  if (plan.schedule.tile_count != parent.tile_count) {
    return graph_error("composed schedules have different tile counts");
  }
  // Attention data ends within tile SRAM even when the window claims more, as in the plan itself.
  data_limit = std::min(data_limit, OVU21_MAX_DATA_LIMIT);
  // One occupancy list per tile over everything the plan may use: the data window, the staging
  // area in the exchange window and the score blocks in interleaved memory. The parent's data
  // live from its end on stays where it is; the plan's buffers go around it.
  const std::uint32_t span_base = std::min(data_base, EXCHANGE_WINDOW_BASE);
  const std::uint32_t span_limit = std::max(data_limit, OVU21_INTERLEAVED_MEMORY_LIMIT);
  const std::uint64_t live_from = parent.phases.size();
  OVU_ASSIGN_OR_RETURN(std::vector<OccupancyList> occupied,
                       occupied_intervals_by_tile(parent.allocations, parent.tile_count, live_from, RESIDENT,
                                                  span_base, span_limit));
  // The rounds stage remote key/value blocks at a fixed place, which must hold nothing of the parent.
  OVU_TRY(planning::check_plan_staging_clear(parent.allocations, parent.tile_count, live_from,
                                             plan.schedule.allocations));
  // Staging (the whole exchange window, for the pack phases too) is never handed out as storage.
  for (OccupancyList& list : occupied) planning::insert_sorted(list, {EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT});
  // Score blocks stay in interleaved memory, at its start unless the parent keeps data there.
  // The FP16 scores must lie in interleaved memory; the FP32 weighted values written over them
  // later may run on past its end.
  const MemoryConstraint interleaved{.base = OVU21_INTERLEAVED_MEMORY_BASE,
                                     .limit = span_limit,
                                     .alignment = BUFFER_ALIGNMENT,
                                     .placement = MemoryPlacement::Low};
  std::unordered_map<TensorId, std::uint32_t> moved;
  moved.reserve(plan.tasks.size() * 5 + plan.key_values.size() * 2);
  for (AttentionTaskPlacement& t : plan.tasks) {
    // The score block later holds the FP32 weighted values too (rows × padded head dimension).
    const auto scores =
        static_cast<std::uint32_t>(std::max(std::uint64_t{plan.key_block_columns} * t.query_rows * 2,
                                            std::uint64_t{plan.padded_head_dimension} * t.query_rows * 4));
    OVU_ASSIGN_OR_RETURN(t.scores_address, allocate_from_occupied(occupied[t.tile], scores, interleaved));
    if (std::uint64_t{t.scores_address} + std::uint64_t{plan.key_block_columns} * t.query_rows * 2 >
        OVU21_INTERLEAVED_MEMORY_LIMIT) {
      return memory_error(fmt::format("attention score block for tile {} exceeds interleaved SRAM", t.tile));
    }
    moved.emplace(t.scores, t.scores_address);
  }

  std::vector<Region> regions = regions_to_move(plan);
  // Largest first; equal sizes keep their build order so that the result is the same everywhere.
  std::ranges::stable_sort(regions, std::ranges::greater{}, &Region::size);
  const MemoryConstraint constraint{
      .base = data_base, .limit = data_limit, .alignment = BUFFER_ALIGNMENT, .placement = MemoryPlacement::Low};
  for (const Region& region : regions) {
    OVU_ASSIGN_OR_RETURN(*region.address, allocate_from_occupied(occupied[region.tile], region.size, constraint));
    moved.emplace(region.tensor, *region.address);
  }
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home()) continue;
    if (const auto found = moved.find(a.tensor); found != moved.end()) a.address = found->second;
  }
  plan.schedule.peak_sram.clear();
  return {};
}

Status remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t base) {
  return planning::renumber_tensors(base, "attention tensor ID overflow", [&](auto visit) {
    for (AttentionTaskPlacement& t : plan.tasks) {
      for (TensorId* tensor : {&t.query, &t.accumulator, &t.scores, &t.weights, &t.output}) visit(*tensor);
    }
    for (AttentionKeyValuePlacement& kv : plan.key_values) {
      visit(kv.key_tensor);
      visit(kv.value_tensor);
    }
    planning::for_each_tensor(plan.schedule, visit);
  });
}

Status append_attention_pack_phase(Schedule& schedule, std::uint64_t& next_tensor,
                                   const std::vector<RowShardPlacement>& source, const FlashAttentionPlan& plan,
                                   AttentionPackKind kind) {
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;
  OVU_ASSIGN_OR_RETURN(const std::vector<PackItem> items, pack_items(source, plan, kind));
  const std::string_view operation = pack_operation(kind);
  const std::uint64_t d = plan.head_dimension;

  planning::StagingArea staging = staging_area(schedule, exchange_phase, "attention pack");
  Phase::Exchange exchange;
  Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
  compute.commands.reserve(items.size());
  for (const PackItem& item : items) {
    const RowShardPlacement& shard = *item.shard;
    if (shard.tile >= schedule.tile_count || item.destination >= schedule.tile_count) {
      return graph_error(fmt::format("row-sharded attention shard on tile {} is outside the schedule's {} tiles",
                                     std::max(shard.tile, item.destination), schedule.tile_count));
    }
    // The head's columns start inside panel `panel`; the covering panels span `span` columns. The
    // command names the shard's width ("columns"): its last panel keeps only the remaining columns.
    const std::uint64_t first_column = item.head * d;
    if (first_column + d > shard.columns) {
      return graph_error(kind == AttentionPackKind::Query
                             ? "row-sharded query layout does not match the attention configuration"
                             : "row-sharded K/V layouts do not match the attention configuration");
    }
    const std::uint64_t panel = first_column / PANEL_COLUMNS;
    const std::uint64_t offset = first_column % PANEL_COLUMNS;
    const std::uint64_t span = ceil_div<std::uint64_t>(offset + d, PANEL_COLUMNS) * PANEL_COLUMNS;
    const std::uint64_t span_bytes = span * shard.rows * 2;
    if (span_bytes > EXCHANGE_LIMIT_BYTES) {
      return graph_error(
          fmt::format("attention source shard is {} bytes, larger than one exchange transfer", span_bytes));
    }
    const std::uint64_t panel_start = panel * shard.rows * PANEL_ROW_BYTES;
    const std::optional<std::uint32_t> address =
        checked_add<std::uint64_t>(shard.address, panel_start).and_then([](std::uint64_t a) {
          return checked_cast<std::uint32_t>(a);
        });
    if (!address) return memory_error("attention source address overflow");
    // The last panel of a shard whose width is not a multiple of 16 holds only the remaining
    // columns, so a span reaching past the shard's columns stops at the shard's last byte. Even
    // widths keep it whole words.
    const std::uint64_t shard_bytes = std::uint64_t{shard.rows} * shard.columns * 2;
    const auto size = static_cast<std::uint32_t>(std::min(span_bytes, shard_bytes - panel_start));

    // The alias only names the head's panels inside the shard, whose own allocation keeps them:
    // its empty lifetime reserves nothing, so the aliases of neighbouring heads may share panels.
    OVU_ASSIGN_OR_RETURN(const TensorId alias, draw_tensor(next_tensor));
    schedule.allocations.push_back(home(alias, shard.tile, *address, size, exchange_phase, exchange_phase));
    schedule.allocations.back().alias_of = shard.tensor;
    if (item.destination != shard.tile) {
      OVU_ASSIGN_OR_RETURN(const std::uint32_t staged, staging.next(item.destination, size));
      exchange.transfers.push_back(
          {.source_tile = shard.tile, .destination_tile = item.destination, .tensor = alias, .bytes = size});
      schedule.allocations.push_back(
          planning::staging_allocation(alias, item.destination, staged, size, exchange_phase));
    }
    compute.commands.push_back(planner_command(
        item.destination, item.output, alias,
        {shard.rows, static_cast<std::uint32_t>(span), static_cast<std::uint32_t>(offset)}, operation,
        {shard.rows, d}, fmt::format("head-{}-rows-{}", item.head, shard.row_start),
        {{"row_start", decimal(shard.row_start)},
         {"rows", decimal(shard.rows)},
         {"head", decimal(item.head)},
         {"columns", decimal(shard.columns)}}));
  }
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  return {};
}

}  // namespace attention

namespace {

// The first tensor number above every tensor of `allocations` and of `more`; Graph "attention
// tensor ID overflow" when none is left.
Result<std::uint64_t> tensor_after(std::span<const Allocation> allocations, std::span<const Allocation> more = {}) {
  OVU_ASSIGN_OR_RETURN(const std::uint64_t first,
                       planning::next_tensor_number(allocations, {}, 0, "attention tensor ID overflow"));
  OVU_ASSIGN_OR_RETURN(const std::uint64_t second,
                       planning::next_tensor_number(more, {}, 0, "attention tensor ID overflow"));
  return std::max(first, second);
}

// The name of a pack phase's stage in the planner's debug events.
std::string_view pack_stage(attention::AttentionPackKind kind) {
  switch (kind) {
    case attention::AttentionPackKind::Query: return "pack query";
    case attention::AttentionPackKind::Key: return "pack key";
    case attention::AttentionPackKind::Value: return "pack value";
  }
  return "pack";
}

std::uint64_t total_rows(const std::vector<RowShardPlacement>& shards) {
  std::uint64_t rows = 0;
  for (const RowShardPlacement& shard : shards) rows += shard.rows;
  return rows;
}

std::uint16_t largest_rows(const std::vector<RowShardPlacement>& shards) {
  return std::ranges::max(shards, {}, &RowShardPlacement::rows).rows;
}

Status check_shards(const std::vector<RowShardPlacement>& query, const std::vector<RowShardPlacement>& key,
                    const std::vector<RowShardPlacement>& value, const FlashAttentionConfig& config) {
  if (config.batch_size != 1 || query.empty() || key.empty() || key.size() != value.size()) {
    return graph_error("row-sharded FlashAttention composition currently requires one batch and matching K/V shards");
  }
  const std::uint16_t query_length =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  const bool query_widths = std::ranges::all_of(
      query, [&](const RowShardPlacement& shard) { return shard.columns == config.hidden_size; });
  if (total_rows(query) != query_length || total_rows(key) != config.sequence_length || !query_widths) {
    return graph_error("row-sharded query layout does not match the attention configuration");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    const RowShardPlacement& k = key[i];
    const RowShardPlacement& v = value[i];
    if (k.row_start != v.row_start || k.rows != v.rows || k.columns != config.hidden_size ||
        v.columns != config.hidden_size) {
      return graph_error("row-sharded K/V layouts do not match the attention configuration");
    }
  }
  return {};
}

// After the plan's phases were appended behind the pack phases (the first at `pack_phase`): every
// buffer a pack phase fills is live from the compute phase that writes it, and every staging
// buffer of the plan from its own exchange phase.
void start_packed_buffers(Schedule& schedule, std::size_t first_plan_allocation, const FlashAttentionPlan& plan,
                          std::uint64_t pack_phase) {
  std::unordered_map<TensorId, std::uint64_t> written;
  written.reserve(plan.tasks.size() + plan.key_values.size() * 2);
  for (const AttentionTaskPlacement& t : plan.tasks) written.emplace(t.query, pack_phase + 1);
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    written.emplace(kv.key_tensor, pack_phase + 3);
    written.emplace(kv.value_tensor, pack_phase + 5);
  }
  for (std::size_t i = first_plan_allocation; i < schedule.allocations.size(); ++i) {
    Allocation& a = schedule.allocations[i];
    if (const auto staged = a.kind.staging_phase()) {
      a.live_from = *staged;
    } else if (const auto found = written.find(a.tensor); found != written.end()) {
      a.live_from = found->second;
    }
  }
}

}  // namespace

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(Schedule& schedule,
                                                               const std::vector<RowShardPlacement>& query,
                                                               const std::vector<RowShardPlacement>& key,
                                                               const std::vector<RowShardPlacement>& value,
                                                               const FlashAttentionConfig& config) {
  OVU_TRY(check_shards(query, key, value, config));
  // With shards cut as balanced partitions, the plan's blocks coincide with them.
  FlashAttentionConfig blocked = config;
  blocked.query_block_rows = largest_rows(query);
  blocked.key_block_rows = largest_rows(key);
  OVU_ASSIGN_OR_RETURN(FlashAttentionPlan plan, plan_flash_attention(blocked));
  OVU_TRY(attention::relocate_appended_attention(schedule, plan, config.data_base, config.data_limit));

  OVU_ASSIGN_OR_RETURN(const std::uint64_t tensor_base, tensor_after(schedule.allocations));
  OVU_TRY(attention::remap_attention_tensors(plan, tensor_base));
  OVU_ASSIGN_OR_RETURN(std::uint64_t next_tensor, tensor_after(schedule.allocations, plan.schedule.allocations));

  planning::AppendTransaction transaction(schedule);

  const std::uint64_t pack_phase = schedule.phases.size();
  for (const auto& [shards, kind] : {std::pair{&query, attention::AttentionPackKind::Query},
                                     std::pair{&key, attention::AttentionPackKind::Key},
                                     std::pair{&value, attention::AttentionPackKind::Value}}) {
    const std::size_t first_allocation = schedule.allocations.size();
    OVU_TRY(attention::append_attention_pack_phase(schedule, next_tensor, *shards, plan, kind));
    planning::stage_event("attention over row shards", pack_stage(kind), schedule, schedule.phases.size() - 2,
                          first_allocation);
  }

  // Buffers the program reserved from its start become live with the first phase after the shift,
  // so that they claim nothing of the parent's phases.
  for (Allocation& a : plan.schedule.allocations) {
    if (a.kind.is_home() && a.live_from == 0) a.live_from = 1;
  }
  const std::size_t first_plan_allocation = schedule.allocations.size();
  OVU_TRY(append_child_schedule(schedule, plan.schedule));
  // The pack phases write the query, key and value buffers before the plan's first phase, and the
  // staging of the plan's first round starts with that round, not with the program.
  start_packed_buffers(schedule, first_plan_allocation, plan, pack_phase);
  transaction.commit();
  planning::stage_event("attention over row shards", "attention", schedule, pack_phase + 6, first_plan_allocation);
  return plan;
}

namespace {

// Keeps every task's output live through phase `until` - 1: the plan ends its outputs with its own
// last phase, but the gather sends them in the phase after it and reads the local ones in the phase
// after that. Graph error when an output has no storage in the schedule; Memory error when other
// data was given its bytes for those phases.
Status keep_outputs_until(Schedule& schedule, planning::AppendTransaction& transaction, const FlashAttentionPlan& plan,
                          std::uint64_t until) {
  // Every task has a tile of its own.
  std::unordered_map<std::uint16_t, TensorId> output_of_tile;
  output_of_tile.reserve(plan.tasks.size());
  for (const AttentionTaskPlacement& t : plan.tasks) output_of_tile.emplace(t.tile, t.output);
  std::unordered_map<std::uint16_t, std::size_t> output_home;
  output_home.reserve(plan.tasks.size());
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& a = schedule.allocations[i];
    const auto wanted = output_of_tile.find(a.tile);
    if (a.kind.is_home() && wanted != output_of_tile.end() && wanted->second == a.tensor) {
      output_home.try_emplace(a.tile, i);
    }
  }
  for (const AttentionTaskPlacement& t : plan.tasks) {
    if (!output_home.contains(t.tile)) {
      return graph_error(fmt::format("attention output tensor {} has no storage on tile {}", t.output.value, t.tile));
    }
  }
  for (std::size_t j = 0; j < schedule.allocations.size(); ++j) {
    const Allocation& other = schedule.allocations[j];
    const auto found = output_home.find(other.tile);
    if (found == output_home.end() || found->second == j) continue;
    const Allocation& output = schedule.allocations[found->second];
    const bool share_bytes = other.address < std::uint64_t{output.address} + output.size &&
                             output.address < std::uint64_t{other.address} + other.size;
    if (share_bytes && lifetimes_overlap(other.live_from, other.live_until, output.live_until, until)) {
      return memory_error(
          fmt::format("attention output on tile {} is overwritten by tensor {} before the gather", other.tile,
                      other.tensor.value));
    }
  }
  for (const auto& [tile, index] : output_home) {
    Allocation& output = transaction.edit(index);
    output.live_until = std::max(output.live_until, until);
  }
  return {};
}

struct GatherGroup {
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::vector<const AttentionTaskPlacement*> tasks{};  // by head
  std::uint16_t tile = 0;
  std::uint32_t bytes = 0;  // the whole row shard
};

}  // namespace

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(Schedule& schedule,
                                                                                 const FlashAttentionPlan& plan,
                                                                                 std::uint32_t data_base,
                                                                                 std::uint32_t data_limit) {
  const auto invalid = [](std::string note) {
    return graph_error("attention output gather requires tasks and an aligned SRAM arena", std::move(note));
  };
  if (plan.tasks.empty()) return invalid("the plan has no tasks");
  if (data_base % attention::BUFFER_ALIGNMENT != 0) {
    return invalid(fmt::format("data base 0x{:x} is not a multiple of {}", data_base, attention::BUFFER_ALIGNMENT));
  }
  if (data_base >= data_limit) {
    return invalid(fmt::format("data base 0x{:x} is not below data limit 0x{:x}", data_base, data_limit));
  }
  if (data_limit > OVU21_MAX_DATA_LIMIT) {
    return invalid(
        fmt::format("data limit 0x{:x} lies past the end of tile SRAM at 0x{:x}", data_limit, OVU21_MAX_DATA_LIMIT));
  }
  if (std::ranges::any_of(plan.tasks, [](const AttentionTaskPlacement& t) { return t.batch != 0; })) {
    return graph_error("row-sharded attention output currently requires one batch");
  }
  const std::uint64_t d = plan.head_dimension;
  const std::uint64_t head_count = 1 + std::ranges::max(plan.tasks, {}, &AttentionTaskPlacement::head).head;
  const std::optional<std::uint16_t> hidden = checked_cast<std::uint16_t>(head_count * d);
  if (!hidden) return graph_error("attention hidden size overflow");

  std::map<attention::RowKey, std::vector<const AttentionTaskPlacement*>> by_rows;
  for (const AttentionTaskPlacement& t : plan.tasks) by_rows[{t.query_row_start, t.query_rows}].push_back(&t);
  OVU_ASSIGN_OR_RETURN(std::uint64_t next_tensor, tensor_after(schedule.allocations));
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;

  // Every group is checked before anything is placed: the outputs must stay live through the
  // gather before the destination shards look for free storage.
  std::vector<GatherGroup> groups;
  groups.reserve(by_rows.size());
  for (auto& [rows, tasks] : by_rows) {
    std::ranges::stable_sort(tasks, {}, &AttentionTaskPlacement::head);
    bool covered = tasks.size() == head_count;
    for (std::size_t h = 0; covered && h < tasks.size(); ++h) covered = tasks[h]->head == h;
    if (!covered) return graph_error("attention output has incomplete head coverage");
    const std::optional<std::uint16_t> tile = checked_cast<std::uint16_t>(groups.size());
    if (!tile) return graph_error("attention destination tile overflow");
    if (*tile >= schedule.tile_count) return graph_error("attention output needs more row-shard destination tiles");
    const std::uint64_t bytes = std::uint64_t{*hidden} * rows.second * 2;
    if (bytes > EXCHANGE_WINDOW_BYTES) {
      return graph_error(fmt::format("attention row shard is {} bytes, larger than the exchange window", bytes));
    }
    groups.push_back({rows.first, rows.second, std::move(tasks), *tile, static_cast<std::uint32_t>(bytes)});
  }
  const std::size_t first_allocation = schedule.allocations.size();
  planning::AppendTransaction transaction(schedule);
  OVU_TRY(keep_outputs_until(schedule, transaction, plan, compute_phase + 1));

  const MemoryConstraint constraint{.base = data_base,
                                    .limit = data_limit,
                                    .alignment = attention::BUFFER_ALIGNMENT,
                                    .placement = MemoryPlacement::Low};
  // The allocations of each destination tile (group g writes tile g), gathered once so that each
  // shard's search reads only its own tile's.
  std::vector<std::vector<Allocation>> on_destination(groups.size());
  for (const Allocation& a : schedule.allocations) {
    if (a.tile < on_destination.size()) on_destination[a.tile].push_back(a);
  }
  planning::StagingArea staging = attention::staging_area(schedule, exchange_phase, "attention gather");
  Phase::Exchange exchange;
  Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
  compute.commands.reserve(plan.tasks.size());
  std::vector<RowShardPlacement> shards;
  shards.reserve(groups.size());
  for (const GatherGroup& group : groups) {
    OVU_ASSIGN_OR_RETURN(
        const std::uint32_t address,
        find_free_region(on_destination[group.tile], group.tile, group.bytes, compute_phase, RESIDENT, constraint));
    OVU_ASSIGN_OR_RETURN(const TensorId tensor, attention::draw_tensor(next_tensor));
    schedule.allocations.push_back(attention::home(tensor, group.tile, address, group.bytes, compute_phase, RESIDENT));
    shards.push_back({.tile = group.tile,
                      .row_start = group.row_start,
                      .rows = group.rows,
                      .columns = *hidden,
                      .tensor = tensor,
                      .address = address});
    // The heads of one shard arrive side by side; d is even, so every head is whole words.
    const auto head_bytes = static_cast<std::uint32_t>(d * group.rows * 2);
    for (const AttentionTaskPlacement* task : group.tasks) {
      if (task->tile != group.tile) {
        const std::uint32_t staged = EXCHANGE_WINDOW_BASE + task->head * head_bytes;
        OVU_TRY(staging.claim(group.tile, staged, head_bytes));
        exchange.transfers.push_back(
            {.source_tile = task->tile, .destination_tile = group.tile, .tensor = task->output, .bytes = head_bytes});
        schedule.allocations.push_back(
            planning::staging_allocation(task->output, group.tile, staged, head_bytes, exchange_phase));
      }
      // The command writes into the shard through an alias that only binds its address.
      OVU_ASSIGN_OR_RETURN(const TensorId alias, attention::draw_tensor(next_tensor));
      schedule.allocations.push_back(
          attention::home(alias, group.tile, address, group.bytes, compute_phase, compute_phase));
      schedule.allocations.back().alias_of = tensor;
      compute.commands.push_back(attention::planner_command(
          group.tile, alias, task->output, {group.rows, static_cast<std::uint32_t>(task->head * d)},
          kernels::ATTENTION_UNPACK_HEAD_F16, {group.rows, d}, fmt::format("head-{}-rows-{}", task->head, group.row_start),
          {{"label", "gather attention heads"},
           {"head", attention::decimal(task->head)},
           {"row_start", attention::decimal(group.row_start)},
           {"rows", attention::decimal(group.rows)},
           {"columns", attention::decimal(*hidden)}}));
    }
  }
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  transaction.commit();
  planning::stage_event("attention over row shards", "gather", schedule, exchange_phase, first_allocation);
  return shards;
}

}  // namespace ovu
