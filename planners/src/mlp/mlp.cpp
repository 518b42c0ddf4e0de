/*
 * Builds a multi-layer blocked MLP plan by planning one batch-by-width times width-by-width
 * blocked GEMM per layer and splicing their schedules into one. Each layer's plan is placed above
 * the previous layer in SRAM using resident_end rounded up to 32 bytes. Its tensors are renumbered
 * above the previous layer's with remap_tensors and maximum_tensor. For every layer but the last,
 * defer_single_wave_output drops the last two phases so the results stay in the accumulators.
 * append_activation_transition then adds an exchange and a GeLU compute phase that carry those
 * results into the next layer's left blocks, and a last transition writes the final activations
 * into fresh round-robin output blocks.
 */
#include "ovu/mlp/mlp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/schedule_editing.hpp"
#include "common/stage_event.hpp"
#include "common/staging.hpp"
#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/kernels.hpp"

namespace ovu {

namespace mlp {

namespace {

// Byte size of a block in 32-bit arithmetic: 32 rows of 64 two-byte values give 4096.
std::uint32_t block_bytes(const BlockPlacement& b, std::uint32_t element_bytes) {
  return std::uint32_t{b.rows} * b.columns * element_bytes;
}

}  // namespace

// The lowest address above every left, right and output block, computed in 64 bits: a block at
// 0x1000 holding 32 rows of 64 two-byte values ends at 0x2000. A plan with no blocks at all is a
// Graph error, and an end that needs more than 32 bits is a Memory error.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  // Stays empty only when all three block lists are empty, which tells an empty plan apart from
  // one whose blocks end at address 0.
  std::optional<std::uint64_t> end;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& b : *blocks) {
      const std::uint64_t block_end = std::uint64_t{b.address} + std::uint64_t{b.rows} * b.columns * element_bytes;
      end = std::max(end.value_or(0), block_end);
    }
  }
  if (!end) return graph_error("empty GEMM plan in MLP");
  const auto fits = checked_cast<std::uint32_t>(*end);
  if (!fits) return memory_error("MLP resident range overflow");
  return *fits;
}

// Hands each block's tensor reference in the three lists, then every tensor reference in the
// schedule through for_each_tensor, to the visitor that planning::renumber_tensors supplies, with
// `base` as the starting number; blocks and schedule are visited in the same pass.
Status remap_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
  return planning::renumber_tensors(base, "MLP tensor ID overflow", [&](auto visit) {
    for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
      for (BlockPlacement& b : *blocks) visit(b.tensor);
    }
    planning::for_each_tensor(plan.schedule, visit);
  });
}

// Only allocations are counted, not tensors named by blocks alone; plan_blocked_mlp starts the
// next layer one above this value.
std::uint64_t maximum_tensor(const BlockedGemmPlan& plan) {
  if (plan.schedule.allocations.empty()) return 0;
  return std::ranges::max(plan.schedule.allocations, {}, &Allocation::tensor).tensor.value;
}

// The notes with the layer added and the label prefixed by it, built afresh at their final size
// rather than changed in place, which would keep the old label's text.
CommandMetadata layer_notes(const CommandMetadata& notes, std::uint16_t layer, std::string_view layer_text) {
  // The reservation counts the prefix once for the label, the "layer" key with its value, and
  // every existing key and value, so the copies below fit; layer 2 turns the label "GEMM" into
  // "MLP layer 2: GEMM".
  const std::string prefix = fmt::format("MLP layer {}: ", layer);
  std::size_t text_bytes = prefix.size() + std::string_view("layer").size() + layer_text.size();
  for (const auto& [key, value] : notes) text_bytes += key.size() + value.size();
  CommandMetadata result;
  result.reserve(notes.size() + 1, text_bytes);
  for (const auto& [key, value] : notes) {
    if (key == "label") {
      result.emplace(key, prefix + std::string(value));
    } else {
      result.emplace(key, value);
    }
  }
  result.set("layer", layer_text);
  return result;
}

// Rewrites the notes of every command in every compute phase through layer_notes; phases without a
// compute part are skipped, and the decimal layer text is formatted once for all commands.
void annotate_layer(Schedule& schedule, std::uint16_t layer) {
  const std::string layer_text = std::to_string(layer);
  for (Phase& phase : schedule.phases) {
    auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (KernelCommand& c : compute->commands) c.metadata = layer_notes(c.metadata, layer, layer_text);
  }
}

// Cuts a non-final layer's GEMM schedule short and returns placements for the accumulators that
// hold its result. It needs no more output blocks than tiles and at least three phases. The
// third-to-last phase must be a compute phase whose commands pair one-for-one, by index, with the
// output blocks. With five phases, the evacuation phase is 3 and the GEMM phase is 2. Phases 3 and
// 4 are dropped, and every accumulator home lasts until at least 5.
Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& s = plan.schedule;
  if (plan.output.size() > s.tile_count || s.phases.size() < 3) {
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  }
  const std::uint64_t evacuation_phase = s.phases.size() - 2;
  const auto* gemm = s.phases[evacuation_phase - 1].compute();
  if (gemm == nullptr || gemm->commands.size() != plan.output.size()) {
    return graph_error("MLP could not identify the final GEMM accumulator phase");
  }
  std::vector<BlockPlacement> accumulators;
  accumulators.reserve(plan.output.size());
  std::unordered_set<TensorId> accumulator_tensors;
  // The first Home allocation of every (tensor, tile), looked up once per accumulator.
  std::map<std::pair<TensorId, std::uint16_t>, const Allocation*> homes;
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_home()) homes.try_emplace({a.tensor, a.tile}, &a);
  }
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const BlockPlacement& b = plan.output[i];
    const KernelCommand& c = gemm->commands[i];
    // Command i is paired with output block i: the accumulator keeps the command's tensor, tile
    // and home address but takes the block's row and column ranges; a command whose output has no
    // Home allocation on its tile is a Graph error.
    const auto found = homes.find({c.output, c.tile});
    if (found == homes.end()) return graph_error("MLP accumulator has no home allocation");
    const Allocation* home = found->second;
    accumulators.push_back(BlockPlacement{.tensor = c.output,
                                          .tile = c.tile,
                                          .address = home->address,
                                          .block_row = b.block_row,
                                          .block_column = b.block_column,
                                          .row_start = b.row_start,
                                          .rows = b.rows,
                                          .column_start = b.column_start,
                                          .columns = b.columns});
    accumulator_tensors.insert(c.output);
  }
  // The evacuated output tensors lose all their allocations, and every allocation starting at or
  // after the evacuation phase goes with the phases being removed.
  std::unordered_set<TensorId> outputs;
  for (const BlockPlacement& b : plan.output) outputs.insert(b.tensor);
  std::erase_if(s.allocations, [&](const Allocation& a) {
    return a.live_from >= evacuation_phase || outputs.contains(a.tensor);
  });
  // The accumulators end one past the evacuation phase, which becomes the transition's exchange;
  // the transition's GELU reads a local accumulator in the phase after it, so they stay live
  // through that phase too.
  for (Allocation& a : s.allocations) {
    if (a.kind.is_home() && accumulator_tensors.contains(a.tensor)) {
      a.live_until = std::max(a.live_until, evacuation_phase + 2);
    }
  }
  // The fill phase is never used because evacuation_phase is below the phase count; afterwards the
  // schedule ends with the GEMM compute phase.
  s.phases.resize(evacuation_phase, Phase(Phase::Exchange{}));
  return accumulators;
}

// Appends `schedule`'s phases and allocations onto the running lists through
// planning::append_phases, giving it the messages for its allocation, staging and operation-number
// overflows.
Status append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations, Schedule& schedule) {
  return planning::append_phases(phases, allocations, schedule,
                                 {.allocation = "MLP allocation phase overflow",
                                  .staging = "MLP staging phase overflow",
                                  .operation = "MLP operation ID overflow"});
}

// Appends an exchange phase and a GeLU compute phase that turn each source block into the
// destination block at the same index. Paired blocks must cover the same rows and columns, or the
// result is a Graph error. A block on another tile is sent whole and staged on the destination
// tile, while one already on that tile is read in place. FP32 data uses the C16-to-A8 kernel, and
// every other type uses the F16 C16-to-A16 kernel.
Status append_activation_transition(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                    const std::vector<BlockPlacement>& source,
                                    const std::vector<BlockPlacement>& destination, std::uint16_t layer,
                                    const GemmDataType& data_type) {
  if (source.size() != destination.size()) return graph_error("MLP activation block counts differ between layers");
  // The numbers the two new phases will get: after seven existing phases, the exchange is 7 and
  // the compute 8.
  const std::uint64_t exchange_phase = phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;
  const std::string operation(data_type == GemmDataType::f32() ? kernels::GELU_C16_TO_A8
                                                               : kernels::GELU_F16_C16_TO_A16);
  const std::string layer_text = std::to_string(layer);
  const std::string role = fmt::format("layer-{}", layer);
  const std::string label = fmt::format("MLP layer {} GeLU", layer);
  // A tile receiving several blocks (the last layer of a multi-wave MLP) stages them one after another.
  std::uint16_t tile_count = 0;
  // Sized to the highest destination tile plus one: destinations on tiles 0 and 5 give a staging
  // area of six tiles.
  for (const BlockPlacement& to : destination) tile_count = std::max<std::uint16_t>(tile_count, to.tile + 1U);
  planning::StagingArea staging = planning::StagingArea::of(allocations, tile_count, exchange_phase, "MLP transition",
                                                            CompileErrorKind::Graph);
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& from = source[i];
    const BlockPlacement& to = destination[i];
    if (from.row_start != to.row_start || from.rows != to.rows || from.column_start != to.column_start ||
        from.columns != to.columns) {
      return graph_error("MLP activation block layouts differ between layers");
    }
    const std::uint32_t bytes = block_bytes(from, data_type.element_bytes());
    if (from.tile != to.tile) {
      // A whole activation block travels in one transfer.
      if (bytes > GEMM_MAX_TRANSFER_BYTES) {
        return graph_error(fmt::format("{}-byte MLP activation blocks ({} rows of {} columns) exceed one exchange "
                                       "transfer of {} bytes: use a smaller row block",
                                       bytes, from.rows, from.columns, GEMM_MAX_TRANSFER_BYTES));
      }
      // Each call takes the destination tile's next staging address; the staging allocation
      // records the source tensor on the destination tile for the exchange phase.
      OVU_ASSIGN_OR_RETURN(const std::uint32_t address, staging.next(to.tile, bytes));
      transfers.push_back(Transfer{from.tile, to.tile, from.tensor, bytes});
      allocations.push_back(planning::staging_allocation(from.tensor, to.tile, address, bytes, exchange_phase));
    }
    // Runs on the destination tile, names the source tensor as both inputs, and writes straight
    // into the destination tensor; for a block from another tile, that source tensor on this tile
    // is the staged copy recorded above.
    commands.push_back(KernelCommand{.tile = to.tile,
                                     .output = to.tensor,
                                     .inputs = {from.tensor, from.tensor},
                                     .arguments = kernels::worker_split(from.rows),
                                     .specialization = SpecializationKey{.operation = operation,
                                                                         .shape = {from.rows, from.columns},
                                                                         .worker_count = kernels::PLANNER_WORKERS,
                                                                         .role = role,
                                                                         .alignment = 8},
                                     .metadata = {{"label", label},
                                                  {"layer", layer_text},
                                                  {"rows", std::to_string(from.rows)},
                                                  {"columns", std::to_string(from.columns)},
                                                  {"output_block_row", std::to_string(from.block_row)},
                                                  {"output_block_column", std::to_string(from.block_column)}}});
  }
  // The exchange is appended even when every pair shares a tile and there are no transfers, so the
  // compute phase keeps the number computed above.
  phases.emplace_back(Phase::Exchange{std::move(transfers)});
  phases.emplace_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return {};
}

}  // namespace mlp

// Rejects zero layers, plans and relocates every layer, places the final output blocks, then
// splices the layers and their transitions into one schedule.
Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config) {
  if (config.layers == 0) return graph_error("blocked MLP requires at least one layer");
  const std::uint32_t element_bytes = config.data_type.element_bytes();

  // Every layer's blocks sit above the previous layer's, with disjoint tensor numbers.
  std::vector<BlockedGemmPlan> layers;
  layers.reserve(config.layers);
  std::uint32_t data_base = config.data_base;
  std::uint64_t tensor_base = 0;
  for (std::uint16_t l = 0; l < config.layers; ++l) {
    OVU_ASSIGN_OR_RETURN(BlockedGemmPlan plan, plan_blocked_gemm(BlockedGemmConfig{
                                                   .rows = config.batch,
                                                   .inner_dimension = config.width,
                                                   .columns = config.width,
                                                   .block_dimension = config.block_dimension,
                                                   .inner_block_dimension = config.inner_block_dimension,
                                                   .row_block_dimension = config.row_block_dimension,
                                                   .tile_count = config.tile_count,
                                                   .data_base = data_base,
                                                   .data_limit = config.data_limit,
                                                   .data_type = config.data_type}));
    OVU_ASSIGN_OR_RETURN(const std::uint32_t end, mlp::resident_end(plan, element_bytes));
    // A layer whose highest block ends at 0x2004 moves the next layer's base to 0x2020.
    const auto next_base = align_u32(end, 32);
    if (!next_base) return memory_error("MLP data arena alignment overflow");
    data_base = *next_base;
    OVU_TRY(mlp::remap_tensors(plan, tensor_base));
    // The next layer's tensors start one above this layer's largest allocated tensor; after the
    // loop, tensor_base is the first number for the final outputs.
    const auto next_tensor = checked_add<std::uint64_t>(mlp::maximum_tensor(plan), 1);
    if (!next_tensor) return graph_error("MLP tensor ID overflow");
    tensor_base = *next_tensor;
    layers.push_back(std::move(plan));
  }

  BlockedMlpPlan result;
  result.schedule.tile_count = config.tile_count;
  // Fresh output blocks for the final activations, round-robin from tile 0 above the last layer.
  const std::vector<BlockPlacement>& last_output = layers.back().output;
  // One bump cursor per tile, each starting above the last layer. With 4 tiles and 6 blocks, tiles
  // 0, 1, 2, 3, 0, 1 are used, and tile 0's second block starts at data_base plus the first
  // block's size. Output i gets tensor number tensor_base + i.
  std::vector<std::uint32_t> cursors(config.tile_count, data_base);
  result.output.reserve(last_output.size());
  for (std::size_t i = 0; i < last_output.size(); ++i) {
    const BlockPlacement& source = last_output[i];
    const auto tile = checked_cast<std::uint16_t>(i % config.tile_count);
    if (!tile) return graph_error("MLP output tile overflow");
    const std::uint32_t address = cursors[*tile];
    const auto next = checked_add<std::uint32_t>(address, std::uint32_t{source.rows} * source.columns * element_bytes);
    if (!next) return memory_error("MLP output address overflow");
    cursors[*tile] = *next;
    BlockPlacement output = source;
    output.tensor = TensorId{tensor_base + i};
    output.tile = *tile;
    output.address = address;
    result.output.push_back(output);
  }
  // A tile that holds no output still fails here when data_base, the end of the layers, is already
  // past data_limit.
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > config.data_limit) {
      return memory_error(fmt::format("MLP resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                      cursors[tile], config.data_limit));
    }
  }
  result.input = layers.front().left;
  result.weights.reserve(layers.size());
  for (const BlockedGemmPlan& plan : layers) result.weights.push_back(plan.right);

  std::vector<Phase>& phases = result.schedule.phases;
  std::vector<Allocation>& allocations = result.schedule.allocations;
  std::optional<std::vector<BlockPlacement>> previous;
  for (std::uint16_t l = 0; l < config.layers; ++l) {
    BlockedGemmPlan& plan = layers[l];
    // Annotation comes before deferring so that the retained GEMM commands carry the layer notes;
    // the last layer is not deferred, because the final transition reads its own output blocks.
    mlp::annotate_layer(plan.schedule, l);
    std::optional<std::vector<BlockPlacement>> deferred;
    if (l + 1 < config.layers) {
      OVU_ASSIGN_OR_RETURN(deferred, mlp::defer_single_wave_output(plan));
    }
    // Phase and allocation counts before this layer, so that stage_event reports exactly what the
    // incoming transition and this layer add.
    const std::uint64_t layer_phase = phases.size();
    const std::size_t layer_allocation = allocations.size();
    // The incoming transition is appended before this layer's GEMM and takes the previous layer's
    // number, since its GeLU turns that layer's results into this layer's left blocks.
    if (previous) {
      OVU_TRY(mlp::append_activation_transition(phases, allocations, *previous, plan.left,
                                                static_cast<std::uint16_t>(l - 1), config.data_type));
    }
    OVU_TRY(mlp::append_schedule(phases, allocations, plan.schedule));
    planning::stage_event("blocked MLP", fmt::format("layer {}", l), result.schedule, layer_phase, layer_allocation);
    // Deferred accumulators when the layer was deferred; otherwise, for the last layer, its GEMM
    // output blocks.
    previous = deferred ? std::move(*deferred) : plan.output;
  }
  // The final outputs get Home allocations resident from phase 0, pushed before the transition
  // that writes them.
  for (const BlockPlacement& b : result.output) {
    allocations.push_back(Allocation{.tensor = b.tensor,
                                     .tile = b.tile,
                                     .address = b.address,
                                     .size = std::uint32_t{b.rows} * b.columns * element_bytes,
                                     .live_from = 0,
                                     .live_until = RESIDENT,
                                     .kind = AllocationKind::home()});
  }
  // `previous` holds a value here because the loop runs at least once; the final GeLU takes the
  // last layer's number.
  OVU_TRY(mlp::append_activation_transition(phases, allocations, *previous, result.output,
                                            static_cast<std::uint16_t>(config.layers - 1), config.data_type));
  return result;
}

// Debug output of every config field by name through debug::Record.
std::ostream& operator<<(std::ostream& os, const BlockedMlpConfig& value) {
  return debug::Record(os, "BlockedMlpConfig")
      .field("batch", value.batch)
      .field("width", value.width)
      .field("layers", value.layers)
      .field("block_dimension", value.block_dimension)
      .field("inner_block_dimension", value.inner_block_dimension)
      .field("row_block_dimension", value.row_block_dimension)
      .field("tile_count", value.tile_count)
      .field("data_base", value.data_base)
      .field("data_limit", value.data_limit)
      .field("data_type", value.data_type)
      .finish();
}

// Debug output of the schedule, input blocks, per-layer weight blocks and output blocks.
std::ostream& operator<<(std::ostream& os, const BlockedMlpPlan& value) {
  return debug::Record(os, "BlockedMlpPlan")
      .field("schedule", value.schedule)
      .field("input", value.input)
      .field("weights", value.weights)
      .field("output", value.output)
      .finish();
}

}  // namespace ovu
