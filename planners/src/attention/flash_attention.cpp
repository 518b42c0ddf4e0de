/*
 * Plans FP16 flash attention over tiles. Each query block of each batch/head pair is a task on its
 * own tile, and key/value blocks are spread over tiles. validate checks the configuration.
 * choose_geometry derives the query and key blocking and the buffer sizes. Planner bump-allocates
 * every task buffer and key/value block per tile and checks the results against the data window
 * and the fixed score and staging areas. It then emits, for each key block, one round of five
 * phases (an exchange, then scores, softmax, weighted values and merge), and finally one
 * FP32-to-FP16 conversion phase.
 */
#include "ovu/attention/flash_attention.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "attention/flash_attention_internal.hpp"
#include "common/schedule_editing.hpp"
#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/kernels.hpp"
#include "ovu/memory/policy.hpp"

namespace ovu {

namespace attention {

namespace {

// The row and column padding granule of key blocks and head dimensions, also used as the per-block
// overhead term when costing key block sizes.
constexpr std::uint64_t PADDING_ROWS = 16;

// Rounds up to a multiple of 16: 0 stays 0, 16 stays 16, 20 becomes 32.
std::uint64_t round_up_16(std::uint64_t value) { return ceil_div<std::uint64_t>(value, PADDING_ROWS) * PADDING_ROWS; }

std::string decimal(std::uint64_t value) { return fmt::format("{}", value); }

}  // namespace

// Checks run in order and only the first failure is reported, so a configuration with several
// faults names just one in its note.
Status validate(const FlashAttentionConfig& config) {
  // One fixed message covers every cause; the note names the condition that failed.
  const auto invalid = [](std::string note) {
    return graph_error("flash attention requires non-zero dimensions, integral heads, and aligned memory",
                       std::move(note));
  };
  if (config.batch_size == 0 || config.sequence_length == 0 || config.hidden_size == 0 ||
      config.attention_heads == 0 || config.tile_count == 0) {
    return invalid(fmt::format("batch {}, sequence length {}, hidden size {}, heads {} and tiles {} must all be non-zero",
                               config.batch_size, config.sequence_length, config.hidden_size, config.attention_heads,
                               config.tile_count));
  }
  // A query length of 0 makes choose_geometry use the key sequence length for the queries instead.
  if (config.query_sequence_length != 0 && config.query_sequence_length < 6) {
    return invalid(fmt::format("query sequence length {} is neither 0 nor at least 6", config.query_sequence_length));
  }
  if (config.hidden_size % config.attention_heads != 0) {
    return invalid(fmt::format("{} heads do not divide the hidden size {}", config.attention_heads, config.hidden_size));
  }
  // The padded head dimension is a 16-bit field of the plan.
  if (round_up_16(config.hidden_size / config.attention_heads) > std::numeric_limits<std::uint16_t>::max()) {
    return invalid(fmt::format("head dimension {} padded to 16 columns does not fit 16 bits",
                               config.hidden_size / config.attention_heads));
  }
  // Every buffer is placed by `allocate` from a cursor starting at data_base, so an unaligned base
  // would misalign everything placed after it.
  if (config.data_base % BUFFER_ALIGNMENT != 0) {
    return invalid(fmt::format("data base 0x{:x} is not a multiple of {}", config.data_base, BUFFER_ALIGNMENT));
  }
  if (config.data_base >= config.data_limit) {
    return invalid(fmt::format("data base 0x{:x} is not below data limit 0x{:x}", config.data_base, config.data_limit));
  }
  return {};
}

// Splits `total` rows into `parts` runs whose sizes differ by at most one, the larger runs first.
// For example, total 10 and parts 3 give base 3 and remainder 1, so index 0 is rows 0 to 3 (4
// rows), index 1 starts at 4, and index 2 starts at 7, each with 3 rows. `parts` must be non-zero.
RowRange balanced_partition(std::uint16_t total, std::uint64_t parts, std::uint64_t index) {
  const std::uint64_t base = total / parts;
  const std::uint64_t remainder = total % parts;
  const std::uint64_t count = index < remainder ? base + 1 : base;
  const std::uint64_t start = index * base + std::min(index, remainder);
  // Both stay within `total` for every index below `parts`.
  return RowRange{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count)};
}

// Bytes of a row-major FP16 matrix; empty when the product overflows 64 bits or the byte count
// does not fit 32 bits.
std::optional<std::uint32_t> matrix_storage_bytes(std::uint64_t rows, std::uint64_t columns) {
  const auto cells = checked_mul<std::uint64_t>(rows, columns);
  if (!cells) return std::nullopt;
  const auto bytes = checked_mul<std::uint64_t>(*cells, 2);
  if (!bytes) return std::nullopt;
  return checked_cast<std::uint32_t>(*bytes);
}

// A key or value block is stored with its rows padded to 16: 20 rows of 64 columns take 32 × 64 ×
// 2 = 4096 bytes.
std::optional<std::uint32_t> key_value_block_bytes(std::uint64_t rows, std::uint64_t columns) {
  return matrix_storage_bytes(round_up_16(rows), columns);
}

// The largest key block row count, up to sequence_length, whose padded block fits
// EXCHANGE_LIMIT_BYTES. The scan is linear in the sequence length. It fails only when even a
// one-row block, padded to 16 rows, is over the limit.
Result<std::uint16_t> key_row_cap(std::uint16_t sequence_length, std::uint16_t padded_head_dimension) {
  // Block bytes never shrink as rows grow, so the scan stops at the first size over the limit.
  std::uint16_t cap = 0;
  for (std::uint32_t rows = 1; rows <= sequence_length; ++rows) {
    const auto bytes = key_value_block_bytes(rows, padded_head_dimension);
    if (!bytes || *bytes > EXCHANGE_LIMIT_BYTES) break;
    cap = static_cast<std::uint16_t>(rows);
  }
  if (cap == 0) return graph_error("one attention key row exceeds the exchange limit");
  return cap;
}

// Picks the row count with the smallest cost tuple, compared lexicographically. The first term is
// the padded rows of all blocks plus 16 per block. The second is the padded rows alone. The third
// prefers larger blocks. For example, with length 100 and maximum 64, every row count from 49 to
// 64 costs 2 × (64 + 16) = 160, 48 costs 192 and 32 costs 192, so 64 wins on the third term.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows) {
  using Cost = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  std::uint16_t best_rows = 1;
  // Starting from the maximum cost makes the first candidate always replace it.
  Cost best{std::numeric_limits<std::uint64_t>::max(), 0, 0};
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    const std::uint64_t blocks = ceil_div<std::uint64_t>(sequence_length, rows);
    const std::uint64_t padded = round_up_16(rows);
    const Cost cost{blocks * (padded + PADDING_ROWS), blocks * padded, maximum_rows - rows};
    if (cost < best) {
      best = cost;
      best_rows = static_cast<std::uint16_t>(rows);
    }
  }
  return best_rows;
}

// Bump allocator: aligns the cursor up, then advances it past `size` bytes and returns the aligned
// start. On overflow the cursor is left where it was and a Memory error is returned.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint64_t size, std::uint32_t alignment) {
  const auto address = align_u32(cursor, alignment);
  if (!address || size > std::numeric_limits<std::uint32_t>::max()) {
    return memory_error("attention allocation overflow");
  }
  const auto end = checked_add<std::uint32_t>(*address, static_cast<std::uint32_t>(size));
  if (!end) return memory_error("attention allocation overflow");
  cursor = *end;
  return *address;
}

// Live phases run from live_from up to live_until; the output buffer uses this to be live only in
// the final phase.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from, std::uint64_t live_until) {
  return planning::home_allocation(tensor, tile, address, size, live_from, live_until);
}

// Post-increment, so ids are handed out 0, 1, 2, ... in call order.
TensorId fresh_tensor(std::uint64_t& counter) { return TensorId{counter++}; }

// Shared by the softmax, weighted-value and merge commands. Every value is a decimal string, and
// causal is always "false" because this planner emits no masking.
CommandMetadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& key_value,
                              const FlashAttentionConfig& config, std::uint16_t head_dimension,
                              std::string_view label) {
  // Built in place from views: a map of strings per command was most of the planning time.
  return {
      {"label", label},
      {"batch", decimal(task.batch)},
      {"head", decimal(task.head)},
      {"sequence_length", decimal(config.sequence_length)},
      {"head_dimension", decimal(head_dimension)},
      {"query_row_start", decimal(task.query_row_start)},
      {"query_rows", decimal(task.query_rows)},
      {"key_row_start", decimal(key_value.key_row_start)},
      {"key_rows", decimal(key_value.key_rows)},
      {"causal", "false"},
  };
}

namespace {

// The block sizes and derived dimensions of one plan.
struct Geometry {
  // The query rows of each pair: the query sequence length, or the key sequence length when that
  // is 0.
  std::uint16_t query_length = 0;
  // Batch × heads; each pair is planned independently.
  std::uint64_t pairs = 0;
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  // The upper bound on a task's rows; tasks take balanced parts of query_length, so some may be
  // one row shorter.
  std::uint16_t query_block_rows = 0;
  std::uint64_t query_blocks = 0;  // per pair
  // pairs × query_blocks; task i runs on tile i, so this may not exceed tile_count.
  std::uint64_t tasks = 0;
  std::uint16_t key_block_rows = 0;
  std::uint64_t key_blocks = 0;  // per pair: K
  // key_block_rows padded to 16: the width of a round's score matrix and the row count of a stored
  // key/value block.
  std::uint16_t key_block_columns = 0;
  // Bytes of one padded key or value block, in storage and in transfer alike.
  std::uint32_t matrix_size = 0;
};

// Query blocking: the explicit size, or the smallest from min(6, length) up that gives every
// task a tile of its own; either way no larger than the query length.
Result<std::uint16_t> choose_query_block_rows(const FlashAttentionConfig& config, std::uint16_t query_length,
                                              std::uint64_t pairs) {
  // With query_length 20 and 2 pairs, 8 tiles give 6 rows (4 blocks per pair, 8 tasks). With 4
  // tiles, candidates 6 (8 tasks) and 7 (6 tasks) are too many, so the result is 10 rows (4
  // tasks). A length below 6 starts the scan at the length itself, which is one block per pair.
  std::uint16_t rows = config.query_block_rows;
  if (rows == 0) {
    // The scan ends at query_length, where one block per pair needs `pairs` tiles, so an empty
    // result means there are fewer tiles than pairs.
    for (std::uint32_t candidate = std::min<std::uint16_t>(6, query_length); candidate <= query_length; ++candidate) {
      if (pairs * ceil_div<std::uint64_t>(query_length, candidate) <= config.tile_count) {
        rows = static_cast<std::uint16_t>(candidate);
        break;
      }
    }
    if (rows == 0) return graph_error(fmt::format("attention needs at least {} tiles, one for each batch/head", pairs));
  }
  // An explicit size may exceed the query length; clamping leaves the block count unchanged at
  // one.
  return std::min(rows, query_length);
}

// The most rows of one query task: the balanced partition's larger part.
std::uint64_t max_query_rows(const Geometry& g) { return ceil_div<std::uint64_t>(g.query_length, g.query_blocks); }

// The automatic key blocks stay within `cap` rows and small enough that a round's FP16 scores
// beside the largest query task fit interleaved memory from the score block's address; when not
// even 16 key columns fit, `cap` stands and the placement reports the score block.
std::uint16_t scores_row_cap(std::uint16_t cap, std::uint64_t query_rows) {
  // The scores start at SCORES_ADDRESS and must end within interleaved memory. Each key column
  // costs 2 bytes per query row, and the result is rounded down to 16. With 4096 bytes of room and
  // 10 rows, this gives 204 rounded down to 192 columns. Because key_block_columns rounds rows up
  // to 16, any row count up to this multiple of 16 pads to at most it.
  const std::uint64_t room = OVU21_INTERLEAVED_MEMORY_LIMIT - SCORES_ADDRESS;
  const std::uint64_t columns = room / (2 * query_rows) / PADDING_ROWS * PADDING_ROWS;
  if (columns == 0) return cap;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(cap, columns));
}

Result<Geometry> choose_geometry(const FlashAttentionConfig& config) {
  Geometry g;
  // The query length may differ from the key length; key blocks always partition sequence_length.
  g.query_length = config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  g.pairs = static_cast<std::uint64_t>(config.batch_size) * config.attention_heads;
  g.head_dimension = static_cast<std::uint16_t>(config.hidden_size / config.attention_heads);
  // Rejected here because the conversion kernel works on value pairs (see add_conversion).
  if (g.head_dimension % 2 != 0) return graph_error("FP16 attention finalization requires an even head dimension");

  OVU_ASSIGN_OR_RETURN(g.query_block_rows, choose_query_block_rows(config, g.query_length, g.pairs));
  g.query_blocks = ceil_div<std::uint64_t>(g.query_length, g.query_block_rows);
  g.tasks = g.pairs * g.query_blocks;
  // Automatic query blocking already guarantees this; only an explicit query_block_rows can exceed
  // the tiles.
  if (g.tasks > config.tile_count) {
    return graph_error(fmt::format(
        "attention needs {} query tasks but only {} tiles are available; increase query_block_rows", g.tasks,
        config.tile_count));
  }

  // Validation keeps the padded head dimension within 16 bits.
  g.padded_head_dimension = static_cast<std::uint16_t>(round_up_16(g.head_dimension));
  OVU_ASSIGN_OR_RETURN(const std::uint16_t cap, key_row_cap(config.sequence_length, g.padded_head_dimension));
  // An explicit size bypasses the scores cap and is checked only against the exchange cap here.
  // Its score block is checked later, in place_tasks.
  const std::uint16_t key_rows =
      config.key_block_rows != 0
          ? config.key_block_rows
          : select_key_block_rows(config.sequence_length, scores_row_cap(cap, max_query_rows(g)));
  g.key_block_rows = std::min(key_rows, config.sequence_length);
  if (g.key_block_rows > cap) {
    return graph_error(fmt::format("attention key blocks may contain at most {} rows for head dimension {}", cap,
                                   g.head_dimension));
  }
  // The number of rounds; each key block is then given a balanced share of sequence_length, not
  // key_block_rows.
  g.key_blocks = ceil_div<std::uint64_t>(config.sequence_length, g.key_block_rows);
  // Every task runs four kernels and may receive two blocks in every round: refuse a plan that
  // would be too large to build before allocating any of it.
  if (g.tasks * g.key_blocks > FLASH_ATTENTION_MAX_TASK_ROUNDS) {
    return graph_error(fmt::format("flash attention needs {} task rounds ({} query tasks x {} key blocks), more than "
                                   "the {} one plan may hold",
                                   g.tasks * g.key_blocks, g.tasks, g.key_blocks, FLASH_ATTENTION_MAX_TASK_ROUNDS));
  }
  // At most the cap (518 rows for the narrowest head), so the padding stays within 16 bits and the
  // matrix within one transfer.
  g.key_block_columns = static_cast<std::uint16_t>(round_up_16(g.key_block_rows));
  g.matrix_size = *matrix_storage_bytes(g.key_block_columns, g.padded_head_dimension);
  return g;
}

// "large" marks a task or block of exactly the block size. Balanced parts may all be smaller: 100
// keys in 64-row blocks become two blocks of 50, both "small".
std::string_view size_class(bool large) { return large ? "large" : "small"; }

// Tells the merge kernel where a round stands. Three rounds are initial, middle, final; one round
// is single.
std::string_view merge_role(std::uint64_t round, std::uint64_t rounds) {
  if (rounds == 1) return "single";
  if (round == 0) return "initial";
  if (round + 1 == rounds) return "final";
  return "middle";
}

std::vector<std::uint32_t> no_arguments() { return {}; }

// Builds one plan. It holds references to the configuration and geometry, so both must outlive
// `run`, and `assemble` moves the plan out, so each Planner runs once.
class Planner {
 public:
  Planner(const FlashAttentionConfig& config, const Geometry& geometry)
      : config_(config), g_(geometry), cursors_(config.tile_count, config.data_base) {}

  // Every check runs before the first phase is added, so a failing configuration returns before
  // any schedule is built.
  Result<FlashAttentionPlan> run() {
    // Buffers are placed before any tensor number is drawn, so the numbering depends only on the
    // counts: five per task in task order, then two per key/value block.
    OVU_TRY(place_tasks());
    OVU_TRY(place_key_values());
    OVU_TRY(check_window());
    OVU_TRY(check_fixed_areas());
    add_home_allocations();
    // Round k fills phases 5k to 5k + 4, leaving phase 5K for the conversion.
    for (std::uint64_t k = 0; k < g_.key_blocks; ++k) add_round(k);
    add_conversion();
    return assemble();
  }

 private:
  // Tasks run batch by batch, head by head, query block by query block. Each task's query,
  // accumulator, weights and output buffers are bump-allocated on its tile. The scores sit at the
  // fixed SCORES_ADDRESS, outside the cursor.
  Status place_tasks() {
    plan_.tasks.reserve(g_.tasks);
    for (std::uint16_t b = 0; b < config_.batch_size; ++b) {
      for (std::uint16_t h = 0; h < config_.attention_heads; ++h) {
        for (std::uint64_t q = 0; q < g_.query_blocks; ++q) {
          const RowRange rows = balanced_partition(g_.query_length, g_.query_blocks, q);
          // The tile is the number of tasks placed so far, which gives each task its own tile in
          // order.
          const auto tile = checked_cast<std::uint16_t>(plan_.tasks.size());
          if (!tile) return graph_error("attention tile index overflow");
          std::uint32_t& cursor = cursors_[*tile];
          AttentionTaskPlacement task{.batch = b,
                                      .head = h,
                                      .query_row_start = rows.start,
                                      .query_rows = rows.count,
                                      .tile = *tile};
          const std::uint64_t r = rows.count;
          OVU_ASSIGN_OR_RETURN(task.query_address,
                               allocate(cursor, std::uint64_t{g_.padded_head_dimension} * r * 2, BUFFER_ALIGNMENT));
          OVU_ASSIGN_OR_RETURN(task.accumulator_address, allocate(cursor, accumulator_bytes(r), BUFFER_ALIGNMENT));
          task.scores_address = SCORES_ADDRESS;
          // Only the FP16 score size is tested against interleaved memory here. The overlap with
          // the data window is tested in check_fixed_areas with the larger score-block size.
          if (SCORES_ADDRESS + fp16_scores_bytes(r) > OVU21_INTERLEAVED_MEMORY_LIMIT) {
            return memory_error(fmt::format("attention score block for tile {} exceeds interleaved SRAM", *tile));
          }
          OVU_ASSIGN_OR_RETURN(task.weights_address, allocate(cursor, weights_bytes(r), BUFFER_ALIGNMENT));
          OVU_ASSIGN_OR_RETURN(task.output_address, allocate(cursor, output_bytes(r), BUFFER_ALIGNMENT));
          task.query = fresh_tensor(next_tensor_);
          task.accumulator = fresh_tensor(next_tensor_);
          task.scores = fresh_tensor(next_tensor_);
          task.weights = fresh_tensor(next_tensor_);
          task.output = fresh_tensor(next_tensor_);
          plan_.tasks.push_back(task);
        }
      }
    }
    return {};
  }

  // Key/value blocks are placed after all task buffers, so on any tile they sit above that tile's
  // task data. Key comes before value, each matrix_size bytes.
  Status place_key_values() {
    plan_.key_values.reserve(g_.pairs * g_.key_blocks);
    // Tasks are numbered pair by pair, so the tasks of pair i are [i × Q, (i + 1) × Q).
    for (std::uint16_t b = 0; b < config_.batch_size; ++b) {
      for (std::uint16_t h = 0; h < config_.attention_heads; ++h) {
        const std::uint64_t global_head = std::uint64_t{b} * config_.attention_heads + h;
        const std::uint64_t first_task = global_head * g_.query_blocks;
        for (std::uint64_t k = 0; k < g_.key_blocks; ++k) {
          // A head whose queries fit one tile spreads its blocks over consecutive tiles of the
          // whole machine; otherwise the blocks rotate over the head's own task tiles.
          const std::uint64_t owner =
              g_.query_blocks == 1 ? (global_head * g_.key_blocks + k) % config_.tile_count
                                   : plan_.tasks[first_task + k % g_.query_blocks].tile;
          const auto tile = checked_cast<std::uint16_t>(owner);
          if (!tile) return graph_error("attention owner tile overflow");
          // Short blocks still reserve the full matrix_size, so every staged pair has the same
          // layout.
          const RowRange rows = balanced_partition(config_.sequence_length, g_.key_blocks, k);
          AttentionKeyValuePlacement block{.batch = b,
                                           .head = h,
                                           .key_row_start = rows.start,
                                           .key_rows = rows.count,
                                           .tile = *tile,
                                           .matrix_size = g_.matrix_size};
          std::uint32_t& cursor = cursors_[*tile];
          OVU_ASSIGN_OR_RETURN(block.key_address, allocate(cursor, g_.matrix_size, BUFFER_ALIGNMENT));
          OVU_ASSIGN_OR_RETURN(block.value_address, allocate(cursor, g_.matrix_size, BUFFER_ALIGNMENT));
          block.key_tensor = fresh_tensor(next_tensor_);
          block.value_tensor = fresh_tensor(next_tensor_);
          plan_.key_values.push_back(block);
        }
      }
    }
    return {};
  }

  // The data of every tile must end within the window, and within tile SRAM even when the window
  // claims more.
  Status check_window() const {
    // Each cursor marks the end of the bytes used on its tile; tiles with no data still hold
    // data_base and pass.
    const std::uint32_t limit = std::min(config_.data_limit, OVU21_MAX_DATA_LIMIT);
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      if (cursors_[tile] > limit) {
        return memory_error(
            fmt::format("attention data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, cursors_[tile], limit));
      }
    }
    return {};
  }

  // The score block and the staging pair sit at fixed addresses for the whole program; a data
  // window that reaches into them on a task's tile would have live buffers share bytes.
  Status check_fixed_areas() const {
    for (const AttentionTaskPlacement& task : plan_.tasks) {
      const std::uint32_t used_end = cursors_[task.tile];
      const auto overlaps = [&](std::uint64_t base, std::uint64_t size) {
        return size != 0 && config_.data_base < base + size && base < used_end;
      };
      if (overlaps(SCORES_ADDRESS, scores_bytes(task.query_rows))) {
        return memory_error(fmt::format("attention data on tile {} overlaps its score block at 0x{:x}", task.tile,
                                        SCORES_ADDRESS));
      }
      if (receives_blocks(task) && overlaps(STAGING_ADDRESS, std::uint64_t{g_.matrix_size} * 2)) {
        return memory_error(fmt::format("attention data on tile {} overlaps its staging area at 0x{:x}", task.tile,
                                        STAGING_ADDRESS));
      }
    }
    return {};
  }

  // There are 5K + 1 phases. Every task buffer and key/value block spans the whole program, except
  // the output, which is live only in the final conversion phase. With K = 2 there are 11 phases,
  // and the output is live from phase 10 to 11.
  void add_home_allocations() {
    phase_count_ = 5 * g_.key_blocks + 1;
    const std::uint64_t last = phase_count_ - 1;
    auto& allocations = plan_.schedule.allocations;
    // The extra space is for the two staging allocations that add_round appends for each remote
    // block.
    allocations.reserve(plan_.tasks.size() * 5 + plan_.key_values.size() * 2 + remote_blocks() * 2);
    for (const AttentionTaskPlacement& t : plan_.tasks) {
      const std::uint64_t r = t.query_rows;
      allocations.push_back(home(t.query, t.tile, t.query_address,
                                 static_cast<std::uint32_t>(g_.padded_head_dimension * r * 2), 0, phase_count_));
      allocations.push_back(home(t.accumulator, t.tile, t.accumulator_address,
                                 static_cast<std::uint32_t>(accumulator_bytes(r)), 0, phase_count_));
      allocations.push_back(
          home(t.scores, t.tile, t.scores_address, static_cast<std::uint32_t>(scores_bytes(r)), 0, phase_count_));
      allocations.push_back(
          home(t.weights, t.tile, t.weights_address, static_cast<std::uint32_t>(weights_bytes(r)), 0, phase_count_));
      allocations.push_back(
          home(t.output, t.tile, t.output_address, static_cast<std::uint32_t>(output_bytes(r)), last, phase_count_));
    }
    for (const AttentionKeyValuePlacement& kv : plan_.key_values) {
      allocations.push_back(home(kv.key_tensor, kv.tile, kv.key_address, kv.matrix_size, 0, phase_count_));
      allocations.push_back(home(kv.value_tensor, kv.tile, kv.value_address, kv.matrix_size, 0, phase_count_));
    }
  }

  // One round: the exchange bringing key/value block k to every task, then the four kernels.
  void add_round(std::uint64_t k) {
    // The exchange is phase base; the compute phases' OpIds equal their phase indexes base + 1 to
    // base + 4.
    const std::uint64_t base = 5 * k;
    const std::string_view role = merge_role(k, g_.key_blocks);
    Phase::Exchange exchange;
    std::vector<KernelCommand> scores;
    std::vector<KernelCommand> softmax;
    std::vector<KernelCommand> weighted;
    std::vector<KernelCommand> merge;
    scores.reserve(plan_.tasks.size());
    softmax.reserve(plan_.tasks.size());
    weighted.reserve(plan_.tasks.size());
    merge.reserve(plan_.tasks.size());
    for (const AttentionTaskPlacement& t : plan_.tasks) {
      const AttentionKeyValuePlacement& kv = block_of(t, k);
      const std::string_view query_size = size_class(t.query_rows == g_.query_block_rows);
      const std::string_view key_size = size_class(kv.key_rows == g_.key_block_rows);
      // A block on the task's own tile needs no transfer; its kernels read the home tensor. Remote
      // copies keep the block's tensor id and get a staging address on the receiving tile, which
      // every round reuses.
      if (kv.tile != t.tile) {
        exchange.transfers.push_back(Transfer{kv.tile, t.tile, kv.key_tensor, kv.matrix_size});
        exchange.transfers.push_back(Transfer{kv.tile, t.tile, kv.value_tensor, kv.matrix_size});
        // The key copy is read by the scores kernel (phase base + 1), the value copy by the
        // weighted-value kernel (phase base + 3).
        plan_.schedule.allocations.push_back(Allocation{kv.key_tensor, t.tile, STAGING_ADDRESS, kv.matrix_size, base,
                                                        base + 1, AllocationKind::exchange_staging(base)});
        plan_.schedule.allocations.push_back(Allocation{kv.value_tensor, t.tile, STAGING_ADDRESS + kv.matrix_size,
                                                        kv.matrix_size, base, base + 3,
                                                        AllocationKind::exchange_staging(base)});
      }
      const std::uint64_t query_end = std::uint64_t{t.query_row_start} + t.query_rows;
      const std::uint64_t key_end = std::uint64_t{kv.key_row_start} + kv.key_rows;
      // Reads the query and key and writes the FP16 scores. The shape uses the padded head
      // dimension and the padded key width.
      scores.push_back(command(
          t.tile, t.scores, {t.query, kv.key_tensor}, no_arguments(), kernels::attention_qk_init(query_size),
          {t.query_rows, g_.padded_head_dimension, g_.key_block_columns},
          fmt::format("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", t.batch, t.head, t.query_row_start,
                      query_end, kv.key_row_start, key_end),
          {{"label", "FlashAttention QK AMP"},
           {"batch", decimal(t.batch)},
           {"head", decimal(t.head)},
           {"query_rows", decimal(t.query_rows)},
           {"key_rows", decimal(kv.key_rows)}}));
      // Reads the scores (passed as both inputs) and writes the weights. The shape uses the
      // block's actual key rows, not the padded width.
      softmax.push_back(command(
          t.tile, t.weights, {t.scores, t.scores}, no_arguments(), kernels::attention_softmax(query_size, key_size),
          {t.query_rows, kv.key_rows},
          fmt::format("attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", t.batch, t.head,
                      t.query_row_start, query_end, kv.key_row_start, key_end),
          task_metadata(t, kv, config_, g_.head_dimension, "FlashAttention block softmax")));
      // The weighted values go into the score buffer, which the merge then reads.
      weighted.push_back(command(t.tile, t.scores, {t.weights, kv.value_tensor}, no_arguments(),
                                 kernels::attention_pv_init(query_size),
                                 {t.query_rows, g_.key_block_columns, g_.padded_head_dimension},
                                 fmt::format("attention-pv-batch-{}-head-{}", t.batch, t.head),
                                 task_metadata(t, kv, config_, g_.head_dimension, "FlashAttention PV AMP")));
      // Folds this round's weighted values, now in the score buffer, into the FP32 accumulator.
      // The role decides whether it starts, continues or finishes the merge.
      merge.push_back(command(t.tile, t.accumulator, {t.scores, t.weights}, no_arguments(),
                              kernels::attention_merge(query_size, role), {t.query_rows, g_.head_dimension},
                              fmt::format("attention-merge-batch-{}-head-{}", t.batch, t.head),
                              task_metadata(t, kv, config_, g_.head_dimension, "FlashAttention FP32 block merge")));
    }
    auto& phases = plan_.schedule.phases;
    phases.emplace_back(std::move(exchange));
    phases.emplace_back(Phase::Compute{OpId{base + 1}, std::move(scores)});
    phases.emplace_back(Phase::Compute{OpId{base + 2}, std::move(softmax)});
    phases.emplace_back(Phase::Compute{OpId{base + 3}, std::move(weighted)});
    phases.emplace_back(Phase::Compute{OpId{base + 4}, std::move(merge)});
  }

  // The final phase 5K converts each accumulator to the FP16 output. Its argument is the number of
  // value pairs: 10 rows × 64 columns = 640 values gives 320.
  void add_conversion() {
    const std::uint64_t phase = 5 * g_.key_blocks;
    std::vector<KernelCommand> commands;
    commands.reserve(plan_.tasks.size());
    for (const AttentionTaskPlacement& t : plan_.tasks) {
      const std::uint64_t values = std::uint64_t{t.query_rows} * g_.head_dimension;
      commands.push_back(command(
          t.tile, t.output, {t.accumulator, t.query}, {static_cast<std::uint32_t>(ceil_div<std::uint64_t>(values, 2))},
          std::string(kernels::ATTENTION_F32_TO_F16), {t.query_rows, g_.head_dimension},
          fmt::format("batch-{}-head-{}-queries-{}-{}", t.batch, t.head, t.query_row_start,
                      std::uint64_t{t.query_row_start} + t.query_rows),
          {{"label", "Attention FP16 output"},
           {"batch", decimal(t.batch)},
           {"head", decimal(t.head)},
           {"query_row_start", decimal(t.query_row_start)},
           {"query_rows", decimal(t.query_rows)}}));
    }
    plan_.schedule.phases.emplace_back(Phase::Compute{OpId{phase}, std::move(commands)});
  }

  // A tile's peak SRAM is its bytes above data_base; tiles that never allocated are left out of
  // peak_sram.
  FlashAttentionPlan assemble() {
    plan_.schedule.tile_count = config_.tile_count;
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      if (cursors_[tile] > config_.data_base) {
        plan_.schedule.peak_sram.emplace(static_cast<std::uint16_t>(tile), cursors_[tile] - config_.data_base);
      }
    }
    plan_.head_dimension = g_.head_dimension;
    plan_.padded_head_dimension = g_.padded_head_dimension;
    plan_.query_block_rows = g_.query_block_rows;
    plan_.key_block_rows = g_.key_block_rows;
    plan_.key_block_columns = g_.key_block_columns;
    return std::move(plan_);
  }

  // The specialization key bundles the operation, shape, planner worker count, role string and
  // buffer alignment.
  static KernelCommand command(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs,
                               std::vector<std::uint32_t> arguments, std::string operation,
                               std::vector<std::uint64_t> shape, std::string role, CommandMetadata metadata) {
    return KernelCommand{tile,
                         output,
                         std::move(inputs),
                         std::move(arguments),
                         SpecializationKey{std::move(operation), std::move(shape), kernels::PLANNER_WORKERS,
                                           std::move(role), BUFFER_ALIGNMENT},
                         std::move(metadata)};
  }

  // Key/value block k of the task's pair: blocks are numbered pair by pair, K per pair.
  const AttentionKeyValuePlacement& block_of(const AttentionTaskPlacement& t, std::uint64_t k) const {
    const std::uint64_t pair = std::uint64_t{t.batch} * config_.attention_heads + t.head;
    return plan_.key_values[pair * g_.key_blocks + k];
  }

  // True when some round stages a block on this tile; only those tiles need room for the staging
  // pair.
  bool receives_blocks(const AttentionTaskPlacement& t) const {
    for (std::uint64_t k = 0; k < g_.key_blocks; ++k) {
      if (block_of(t, k).tile != t.tile) return true;
    }
    return false;
  }

  // Each remote block gives two staging allocations (key and value) in its round.
  std::uint64_t remote_blocks() const {
    std::uint64_t count = 0;
    for (const AttentionTaskPlacement& t : plan_.tasks) {
      for (std::uint64_t k = 0; k < g_.key_blocks; ++k) count += block_of(t, k).tile != t.tile ? 1 : 0;
    }
    return count;
  }

  // FP32 per head column, plus ROW_EXTRA_BYTES per row.
  std::uint64_t accumulator_bytes(std::uint64_t rows) const {
    return (std::uint64_t{g_.head_dimension} * 4 + ROW_EXTRA_BYTES) * rows;
  }
  // The FP16 scores of one round, key_block_columns × rows; they must lie in interleaved memory.
  std::uint64_t fp16_scores_bytes(std::uint64_t rows) const { return std::uint64_t{g_.key_block_columns} * rows * 2; }
  // The score block holds the FP16 scores and then, written by the weighted-value kernel into the
  // same bytes, the FP32 weighted values (rows × padded head dimension): it claims the larger.
  std::uint64_t scores_bytes(std::uint64_t rows) const {
    return std::max(fp16_scores_bytes(rows), std::uint64_t{g_.padded_head_dimension} * rows * 4);
  }
  // FP16 per padded key column, plus ROW_EXTRA_BYTES per row.
  std::uint64_t weights_bytes(std::uint64_t rows) const {
    return (std::uint64_t{g_.key_block_columns} * 2 + ROW_EXTRA_BYTES) * rows;
  }
  // FP16 output at the unpadded head dimension.
  std::uint64_t output_bytes(std::uint64_t rows) const { return std::uint64_t{g_.head_dimension} * rows * 2; }

  const FlashAttentionConfig& config_;
  const Geometry& g_;
  // The next free address on each tile, starting at data_base; by check_window it is the end of
  // that tile's data.
  std::vector<std::uint32_t> cursors_;
  // Drawn by fresh_tensor during placement, so ids follow placement order.
  std::uint64_t next_tensor_ = 0;
  // Set by add_home_allocations; add_round and add_conversion rely on the same 5K + 1 layout.
  std::uint64_t phase_count_ = 0;
  FlashAttentionPlan plan_;
};

}  // namespace

}  // namespace attention

// Validation comes first because choose_geometry divides by the head count and casts the padded
// head dimension to 16 bits.
Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config) {
  OVU_TRY(attention::validate(config));
  OVU_ASSIGN_OR_RETURN(const auto geometry, attention::choose_geometry(config));
  return attention::Planner(config, geometry).run();
}

// Debug printer writing each configuration field in turn through debug::Record.
std::ostream& operator<<(std::ostream& os, const FlashAttentionConfig& value) {
  return debug::Record(os, "FlashAttentionConfig")
      .field("batch_size", value.batch_size)
      .field("query_sequence_length", value.query_sequence_length)
      .field("sequence_length", value.sequence_length)
      .field("hidden_size", value.hidden_size)
      .field("attention_heads", value.attention_heads)
      .field("query_block_rows", value.query_block_rows)
      .field("key_block_rows", value.key_block_rows)
      .field("tile_count", value.tile_count)
      .field("data_base", value.data_base)
      .field("data_limit", value.data_limit)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const AttentionTaskPlacement& value) {
  return debug::Record(os, "AttentionTaskPlacement")
      .field("batch", value.batch)
      .field("head", value.head)
      .field("query_row_start", value.query_row_start)
      .field("query_rows", value.query_rows)
      .field("tile", value.tile)
      .field("query", value.query)
      .field("accumulator", value.accumulator)
      .field("scores", value.scores)
      .field("weights", value.weights)
      .field("output", value.output)
      .field("query_address", value.query_address)
      .field("accumulator_address", value.accumulator_address)
      .field("scores_address", value.scores_address)
      .field("weights_address", value.weights_address)
      .field("output_address", value.output_address)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const AttentionKeyValuePlacement& value) {
  return debug::Record(os, "AttentionKeyValuePlacement")
      .field("batch", value.batch)
      .field("head", value.head)
      .field("key_row_start", value.key_row_start)
      .field("key_rows", value.key_rows)
      .field("tile", value.tile)
      .field("key_tensor", value.key_tensor)
      .field("value_tensor", value.value_tensor)
      .field("key_address", value.key_address)
      .field("value_address", value.value_address)
      .field("matrix_size", value.matrix_size)
      .finish();
}

// Prints the whole schedule and every placement, so the output grows with the plan.
std::ostream& operator<<(std::ostream& os, const FlashAttentionPlan& value) {
  return debug::Record(os, "FlashAttentionPlan")
      .field("schedule", value.schedule)
      .field("tasks", value.tasks)
      .field("key_values", value.key_values)
      .field("head_dimension", value.head_dimension)
      .field("padded_head_dimension", value.padded_head_dimension)
      .field("query_block_rows", value.query_block_rows)
      .field("key_block_rows", value.key_block_rows)
      .field("key_block_columns", value.key_block_columns)
      .finish();
}

}  // namespace ovu
