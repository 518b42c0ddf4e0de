#include "gemm/wave_schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/schedule_editing.hpp"
#include "ovu/checked.hpp"
#include "ovu/kernels.hpp"

namespace ovu::gemm {

namespace {

// A finished accumulator's rows travel to the output block's home tile in at most two chunks.
struct EvacuatedChunk {
  const BlockPlacement* block = nullptr;
  TensorId tensor{};
  TensorId source{};  // what the copy reads: the staged chunk, or its rows inside the accumulator
  std::uint16_t row_offset = 0;
  std::uint16_t rows = 0;
  std::uint32_t bytes = 0;
};

KernelCommand command(std::uint16_t tile, TensorId output, TensorId first, TensorId second,
                      std::vector<std::uint32_t> arguments, std::string operation, std::vector<std::uint64_t> shape,
                      std::string role, std::uint32_t alignment) {
  return KernelCommand{.tile = tile,
                       .output = output,
                       .inputs = {first, second},
                       .arguments = std::move(arguments),
                       .specialization = SpecializationKey{.operation = std::move(operation),
                                                           .shape = std::move(shape),
                                                           .worker_count = kernels::PLANNER_WORKERS,
                                                           .role = std::move(role),
                                                           .alignment = alignment},
                       .metadata = {}};
}

class WaveBuilder {
 public:
  WaveBuilder(const BlockedGemmConfig& config, const GemmGeometry& geometry, BlockedGemmPlan& plan)
      : config_(config), g_(geometry), plan_(plan), schedule_(plan.schedule) {
    const kernels::GemmPrecision precision =
        g_.element_bytes == 4 ? kernels::GemmPrecision::F32 : kernels::GemmPrecision::F16;
    for (const auto mode : {kernels::GemmMode::Init, kernels::GemmMode::Accumulate}) {
      for (const auto row_class : {kernels::GemmRowClass::SmallRows, kernels::GemmRowClass::LargeRows}) {
        gemm_operations_[operation_index(mode == kernels::GemmMode::Init ? 0 : 1,
                                         row_class == kernels::GemmRowClass::LargeRows)] =
            kernels::gemm(precision, mode, row_class);
      }
    }
    inner_roles_.reserve(g_.inner_grid);
    for (std::uint16_t j = 0; j < g_.inner_grid; ++j) inner_roles_.push_back(fmt::format("inner-block-{}", j));
  }

  Status build() {
    const std::uint64_t tile_count = config_.tile_count;
    const std::uint64_t blocks = plan_.output.size();
    const std::uint64_t waves = ceil_div<std::uint64_t>(blocks, tile_count);
    const std::uint64_t phases_per_wave = phases_per_inner() * g_.inner_grid + 2;
    schedule_.phases.reserve(schedule_.phases.size() + waves * phases_per_wave);
    schedule_.allocations.reserve(schedule_.allocations.size() + blocks * allocations_per_block());
    const auto max_transfer_rows =
        checked_cast<std::uint16_t>(GEMM_MAX_TRANSFER_BYTES / (std::uint32_t{config_.block_dimension} * g_.element_bytes));
    if (!max_transfer_rows) return graph_error("GEMM evacuation row limit overflow");
    max_transfer_rows_ = *max_transfer_rows;

    for (std::uint64_t w = 0; w < waves; ++w) {
      first_ = w * tile_count;
      last_ = std::min(first_ + tile_count, blocks);
      if (!checked_cast<std::uint16_t>(last_ - first_ - 1)) return graph_error("GEMM wave tile overflow");
      wave_ = w;
      wave_text_ = std::to_string(w);
      wave_start_ = schedule_.phases.size();
      allocate_accumulators();
      for (std::uint16_t j = 0; j < g_.inner_grid; ++j) {
        exchange_operands(j);
        if (config_.data_type.expands_weights()) expand_weights(j);
        multiply(j);
      }
      OVU_TRY(evacuate());
      copy_into_place();
    }
    return {};
  }

 private:
  [[nodiscard]] std::uint64_t phases_per_inner() const { return config_.data_type.expands_weights() ? 3 : 2; }
  // At most this many allocations per output block: the accumulator, an A and a B staging buffer
  // per inner block, the expanded weights, and up to three per evacuated chunk. A whole-card plan
  // holds most of a million allocations, and growing the list by doubling would copy it and hold
  // the old and the new list at once.
  [[nodiscard]] std::uint64_t allocations_per_block() const {
    constexpr std::uint64_t MAX_CHUNKS = 2;
    constexpr std::uint64_t PER_CHUNK = 3;
    return 1 + 2 * std::uint64_t{g_.inner_grid} + (config_.data_type.expands_weights() ? 1 : 0) +
           MAX_CHUNKS * PER_CHUNK;
  }
  static std::size_t operation_index(int mode, bool large_rows) {
    return static_cast<std::size_t>(mode * 2 + (large_rows ? 1 : 0));
  }
  // Position k of global output block i within the current wave: the tile that computes it.
  [[nodiscard]] std::uint16_t wave_tile(std::uint64_t i) const { return static_cast<std::uint16_t>(i - first_); }
  [[nodiscard]] const BlockPlacement& left_block(const BlockPlacement& b, std::uint16_t j) const {
    return plan_.left[static_cast<std::size_t>(g_.inner_grid) * b.block_row + j];
  }
  [[nodiscard]] const BlockPlacement& right_block(const BlockPlacement& b, std::uint16_t j) const {
    return plan_.right[static_cast<std::size_t>(g_.column_grid) * j + b.block_column];
  }
  [[nodiscard]] std::uint32_t left_bytes(const BlockPlacement& a) const {
    return static_cast<std::uint32_t>(a.rows) * config_.inner_block_dimension * g_.element_bytes;
  }

  // Accumulators live from the wave's first phase until its copy phase: the evacuation exchange
  // just before it is their last reader.
  void allocate_accumulators() {
    const std::uint64_t copy_phase = wave_start_ + phases_per_inner() * g_.inner_grid + 1;
    for (std::uint64_t i = first_; i < last_; ++i) {
      const BlockPlacement& b = plan_.output[i];
      // The evacuation exchange reads the accumulator last, unless the output block lives on the
      // computing tile itself (a single tile): nothing crosses the fabric then, and the copy phase
      // reads the rows where they are, so the accumulator lives through that phase too.
      const std::uint64_t live_until = b.tile == wave_tile(i) ? copy_phase + 1 : copy_phase;
      schedule_.allocations.push_back(planning::home_allocation(
          TensorId{g_.scratch_tensor_base + i}, wave_tile(i), ACCUMULATOR_ADDRESS,
          std::uint32_t{config_.block_dimension} * b.rows * g_.element_bytes, wave_start_, live_until));
    }
  }

  // Brings the A and B blocks of inner block j to every computing tile that does not hold them.
  void exchange_operands(std::uint16_t j) {
    const std::uint64_t phase = schedule_.phases.size();
    // The staged A block is read by the GEMM phase, after the expansion phase when there is one.
    const std::uint64_t left_until = phase + phases_per_inner() - 1;
    std::vector<Transfer> transfers;
    transfers.reserve(2 * (last_ - first_));
    for (std::uint64_t i = first_; i < last_; ++i) {
      const BlockPlacement& b = plan_.output[i];
      const std::uint16_t k = wave_tile(i);
      const BlockPlacement& a = left_block(b, j);
      if (a.tile != k) {
        const std::uint32_t bytes = left_bytes(a);
        transfers.push_back(Transfer{a.tile, k, a.tensor, bytes});
        schedule_.allocations.push_back(
            planning::staging_allocation(a.tensor, k, g_.left_exchange_address, bytes, phase, left_until));
      }
      const BlockPlacement& r = right_block(b, j);
      if (r.tile != k) {
        transfers.push_back(Transfer{r.tile, k, r.tensor, g_.right_block_bytes});
        schedule_.allocations.push_back(planning::staging_allocation(r.tensor, k, g_.right_exchange_address,
                                                                     g_.right_block_bytes, phase, phase + 1));
      }
    }
    schedule_.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  }

  // Expands each tile's FP8 B block into FP16 scratch in the interleaved memory, read by the GEMM
  // phase right after. An output block's expanded tensor is rewritten at the same address for
  // every inner block, so it has one Home allocation per wave, from the first expansion to the
  // last GEMM phase that reads it: addresses resolve to a tensor's first Home allocation on a
  // tile, and that allocation must cover every use.
  void expand_weights(std::uint16_t j) {
    const std::uint64_t phase = schedule_.phases.size();
    const std::uint64_t last_reader = phase + phases_per_inner() * (g_.inner_grid - 1 - j) + 1;
    std::vector<KernelCommand> commands;
    commands.reserve(last_ - first_);
    const std::string bytes_text = std::to_string(g_.expanded_right_block_bytes);
    const std::string inner_text = std::to_string(j);
    for (std::uint64_t i = first_; i < last_; ++i) {
      const BlockPlacement& b = plan_.output[i];
      const std::uint16_t k = wave_tile(i);
      const TensorId weights = right_block(b, j).tensor;
      const TensorId expanded{g_.expanded_right_tensor_base + i};
      if (j == 0) {
        schedule_.allocations.push_back(planning::home_allocation(
            expanded, k, g_.expanded_right_address, g_.expanded_right_block_bytes, phase, last_reader + 1));
      }
      KernelCommand c = command(k, expanded, weights, weights,
                                {std::uint32_t{config_.inner_block_dimension} * config_.block_dimension,
                                 static_cast<std::uint8_t>(config_.data_type.weight_scale())},
                                std::string(kernels::EXPAND_F8_F143_TO_F16),
                                {config_.inner_block_dimension, config_.block_dimension}, inner_roles_[j], 4);
      c.metadata = {{"label", "expand FP8 weights to FP16"},
                    {"wave", wave_text_},
                    {"inner_block", inner_text},
                    {"bytes", bytes_text}};
      commands.push_back(std::move(c));
    }
    schedule_.phases.emplace_back(Phase::Compute{OpId{phase}, std::move(commands)});
  }

  void multiply(std::uint16_t j) {
    const std::uint64_t phase = schedule_.phases.size();
    const bool expanded = config_.data_type.expands_weights();
    const std::string inner_text = std::to_string(j);
    const std::string block_text = std::to_string(config_.block_dimension);
    const std::string inner_block_text = std::to_string(config_.inner_block_dimension);
    std::vector<KernelCommand> commands;
    commands.reserve(last_ - first_);
    for (std::uint64_t i = first_; i < last_; ++i) {
      const BlockPlacement& b = plan_.output[i];
      const std::uint16_t k = wave_tile(i);
      const TensorId right = expanded ? TensorId{g_.expanded_right_tensor_base + i} : right_block(b, j).tensor;
      const bool large_rows = b.rows != g_.base_rows;
      KernelCommand c = command(k, TensorId{g_.scratch_tensor_base + i}, left_block(b, j).tensor, right, {},
                                gemm_operations_[operation_index(j == 0 ? 0 : 1, large_rows)],
                                {b.rows, config_.inner_block_dimension, config_.block_dimension}, inner_roles_[j], 32);
      c.metadata = {
          {"label", fmt::format("GEMM block ({}, {}) inner block {}", b.block_row, b.block_column, j)},
          {"wave", wave_text_},
          {"output_block_row", std::to_string(b.block_row)},
          {"output_block_column", std::to_string(b.block_column)},
          {"inner_block", inner_text},
          {"row_start", std::to_string(b.row_start)},
          {"rows", std::to_string(b.rows)},
          {"output_bytes", std::to_string(std::uint32_t{config_.block_dimension} * b.rows * g_.element_bytes)},
          {"block_dimension", block_text},
          {"inner_block_dimension", inner_block_text}};
      commands.push_back(std::move(c));
    }
    schedule_.phases.emplace_back(Phase::Compute{OpId{phase}, std::move(commands)});
  }

  // Sends every finished accumulator to its output block's home tile in chunks of at most one
  // transfer. A chunk's Home allocation on the computing tile names its part of the
  // accumulator for the transfer and reserves nothing (empty lifetime).
  Status evacuate() {
    const std::uint64_t phase = schedule_.phases.size();
    const std::uint32_t row_bytes = std::uint32_t{config_.block_dimension} * g_.element_bytes;
    std::vector<Transfer> transfers;
    transfers.reserve(2 * (last_ - first_));
    chunks_.clear();
    for (std::uint64_t i = first_; i < last_; ++i) {
      const BlockPlacement& b = plan_.output[i];
      const std::uint16_t k = wave_tile(i);
      std::uint16_t row_offset = 0;
      for (std::uint64_t c = 0; row_offset < b.rows; ++c) {
        const auto rows = std::min<std::uint16_t>(static_cast<std::uint16_t>(b.rows - row_offset), max_transfer_rows_);
        const std::uint32_t byte_offset = row_offset * row_bytes;
        const std::uint32_t bytes = rows * row_bytes;
        const auto final_address = checked_add<std::uint32_t>(b.address, byte_offset);
        if (!final_address) return memory_error("GEMM data address overflow");
        const TensorId chunk{g_.evacuation_tensor_base + 2 * i + c};
        if (k != b.tile) {
          schedule_.allocations.push_back(
              planning::home_allocation(chunk, k, ACCUMULATOR_ADDRESS + byte_offset, bytes, phase, phase));
          schedule_.allocations.back().alias_of = TensorId{g_.scratch_tensor_base + i};
          schedule_.allocations.push_back(planning::staging_allocation(
              chunk, b.tile, EXCHANGE_LANDING_ADDRESS + byte_offset, bytes, phase, phase + 1));
          transfers.push_back(Transfer{k, b.tile, chunk, bytes});
        }
        // Only on a single tile are the rows already where the copy runs. A tile cannot send to
        // itself, and a second Home allocation of the chunk on this tile would capture the copy's
        // output address, so the copy reads the rows through an alias tensor (numbered after every
        // evacuation chunk) that binds their address inside the accumulator: its empty lifetime
        // reserves nothing, and the accumulator lives through the copy phase.
        TensorId source = chunk;
        if (k == b.tile) {
          source = TensorId{g_.evacuation_tensor_base + 2 * g_.output_block_count + 2 * i + c};
          schedule_.allocations.push_back(
              planning::home_allocation(source, k, ACCUMULATOR_ADDRESS + byte_offset, bytes, phase + 1, phase + 1));
          schedule_.allocations.back().alias_of = TensorId{g_.scratch_tensor_base + i};
        }
        schedule_.allocations.push_back(
            planning::home_allocation(chunk, b.tile, *final_address, bytes, phase + 1, RESIDENT));
        schedule_.allocations.back().alias_of = b.tensor;
        chunks_.push_back(EvacuatedChunk{&b, chunk, source, row_offset, rows, bytes});
        row_offset = static_cast<std::uint16_t>(row_offset + rows);
      }
    }
    schedule_.phases.emplace_back(Phase::Exchange{std::move(transfers)});
    return {};
  }

  // Copies every received chunk from the landing area into its place in the output block.
  void copy_into_place() {
    const std::uint64_t phase = schedule_.phases.size();
    std::vector<KernelCommand> commands;
    commands.reserve(chunks_.size());
    for (const EvacuatedChunk& chunk : chunks_) {
      const BlockPlacement& b = *chunk.block;
      const std::uint32_t units = chunk.bytes / 8;
      const auto row_end = chunk.row_offset + chunk.rows;
      KernelCommand c = command(b.tile, chunk.tensor, chunk.source, chunk.source, kernels::worker_split(units),
                                std::string(kernels::COPY_U64), {units},
                                fmt::format("output-wave-{}-rows-{}..{}", wave_, chunk.row_offset, row_end), 8);
      c.metadata = {{"label", fmt::format("store GEMM block ({}, {}) rows {}..{}", b.block_row, b.block_column,
                                          chunk.row_offset, row_end)},
                    {"wave", wave_text_},
                    {"output_block_row", std::to_string(b.block_row)},
                    {"output_block_column", std::to_string(b.block_column)},
                    {"row_start", std::to_string(b.row_start + chunk.row_offset)},
                    {"rows", std::to_string(chunk.rows)},
                    {"bytes", std::to_string(chunk.bytes)}};
      commands.push_back(std::move(c));
    }
    schedule_.phases.emplace_back(Phase::Compute{OpId{phase}, std::move(commands)});
  }

  const BlockedGemmConfig& config_;
  const GemmGeometry& g_;
  BlockedGemmPlan& plan_;
  Schedule& schedule_;
  std::array<std::string, 4> gemm_operations_{};
  std::vector<std::string> inner_roles_{};
  std::uint16_t max_transfer_rows_ = 0;
  std::uint64_t wave_ = 0;
  std::string wave_text_{};
  std::uint64_t wave_start_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t last_ = 0;
  std::vector<EvacuatedChunk> chunks_{};
};

}  // namespace

Status append_waves(const BlockedGemmConfig& config, const GemmGeometry& geometry, BlockedGemmPlan& plan) {
  return WaveBuilder(config, geometry, plan).build();
}

}  // namespace ovu::gemm
