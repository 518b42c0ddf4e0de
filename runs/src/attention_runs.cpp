// Runs of flash attention, stand-alone and composed from row shards, with the FP64 error bound
// of softmax attention.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ovu/sim/host_evaluation.hpp"
#include "run_support.hpp"

namespace ovu::runs {

namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the drivers' shared pieces
using sim::Matrix;


// The number of query rows per sequence: query_sequence_length when it is nonzero, else
// sequence_length, so a zero value makes the query and key sequences equally long (for example 0
// and 128 give 128 query rows against 128 keys).
std::uint64_t query_length(const FlashAttentionConfig& config) {
  return config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
}

// Rows [first, first + count) and columns [column, column + width) of `m` as a rows × padded_width
// matrix with zeros beyond (padded_rows ≥ count, padded_width ≥ width).
Matrix excerpt(const Matrix& m, std::uint64_t first, std::uint64_t count, std::uint64_t column, std::uint64_t width,
               std::uint64_t padded_rows, std::uint64_t padded_width) {
  // Starting from zeros is what pads: with count 5, width 64 and a padded 8 × 80 shape, rows 5–7
  // and columns 64–79 stay zero. The copy reads m unchecked, so the caller keeps first + count ≤
  // m.rows and column + width ≤ m.columns.
  Matrix out{padded_rows, padded_width, std::vector<float>(padded_rows * padded_width, 0.0F)};
  for (std::uint64_t r = 0; r < count; ++r) {
    for (std::uint64_t c = 0; c < width; ++c) {
      out.values[r * padded_width + c] = m.values[(first + r) * m.columns + column + c];
    }
  }
  return out;
}

// One whole buffer at `address` on `tile`, written in `form`.
BlockPlacement buffer(std::uint16_t tile, std::uint32_t address, std::uint64_t rows, std::uint64_t columns) {
  // Each buffer is described as a single block at block row and column 0 of tensor 0, its rows and
  // columns cast to 16 bits.
  return BlockPlacement{.tensor = TensorId{0}, .tile = tile, .address = address, .block_row = 0, .block_column = 0,
                        .row_start = 0, .rows = static_cast<std::uint16_t>(rows), .column_start = 0,
                        .columns = static_cast<std::uint16_t>(columns)};
}

// The key block row counts of the plan, in block order (every head is cut alike).
std::vector<std::uint64_t> key_blocks(const FlashAttentionPlan& plan) {
  // Only the batch 0, head 0 entries are taken; their count is the number of key blocks handed to
  // the host evaluation and to the error bound.
  std::vector<std::uint64_t> rows;
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    if (kv.batch == 0 && kv.head == 0) rows.push_back(kv.key_rows);
  }
  return rows;
}

// Whole rows with every column and no padding, for the host evaluation of one sequence.
Matrix rows_of(const Matrix& m, std::uint64_t first, std::uint64_t count) {
  return excerpt(m, first, count, 0, m.columns, count, m.columns);
}

// Softmax attention of one sequence in FP64 with the 1/sqrt(d) scaling, against `got`. The bound
// follows the kernels: scores rounded to FP16 (and summed in float) move every exponent by at most
// `shift`; each weight is then rounded to FP16, summed, rescaled and divided in float; the result
// is rounded to FP16. With E = the weights' relative error times sum(w |v|), the bound is
// E + u16 (|exact| + E).
double attention_error_ratio(const Matrix& got, std::uint64_t got_first_row, const Matrix& query, const Matrix& key,
                             const Matrix& value, std::uint64_t heads, std::uint64_t blocks) {
  const std::uint64_t hidden = query.columns;
  const std::uint64_t d = hidden / heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  const std::uint64_t n = key.rows;
  const double nd = static_cast<double>(d);
  // γ_d = d·u / (1 − d·u) bounds the relative error of a d-term float dot product; for d = 64 it
  // is about 3.8e-6.
  const double dot_gamma = nd * F32_UNIT_ROUNDOFF / (1.0 - nd * F32_UNIT_ROUNDOFF);
  std::vector<double> scores(n);
  std::vector<double> magnitudes(n);
  double worst = 0;
  for (std::uint64_t h = 0; h < heads; ++h) {
    for (std::uint64_t i = 0; i < query.rows; ++i) {
      // largest is subtracted before exp so that every weight is at most 1; largest_magnitude, the
      // largest sum of |q·k| terms, scales every score's rounding error.
      double largest = -std::numeric_limits<double>::infinity();
      double largest_magnitude = 0;
      for (std::uint64_t j = 0; j < n; ++j) {
        double dot = 0;
        double magnitude = 0;
        for (std::uint64_t k = 0; k < d; ++k) {
          const double product = static_cast<double>(query.values[i * hidden + h * d + k]) * key.values[j * hidden + h * d + k];
          dot += product;
          magnitude += std::fabs(product);
        }
        scores[j] = dot;
        magnitudes[j] = magnitude;
        largest = std::max(largest, dot);
        largest_magnitude = std::max(largest_magnitude, magnitude);
      }
      double total = 0;
      double spread = 0;  // the largest exponent argument, on which the float steps act
      for (std::uint64_t j = 0; j < n; ++j) {
        // spread is the largest scaled distance below the top score, the biggest exponent
        // argument. The top score gives weight exactly 1, so total is at least 1.
        spread = std::max(spread, (largest - scores[j]) * scale);
        scores[j] = std::exp((scores[j] - largest) * scale);
        total += scores[j];
      }
      // Every exponent argument: the two scores' errors (float sum, FP16 rounding) times the
      // scaling, and the float subtraction and product on the argument itself.
      const double score_error = (dot_gamma + F16_UNIT_ROUNDOFF) * largest_magnitude * 1.001;
      const double shift = 2 * score_error * scale + 3 * F32_UNIT_ROUNDOFF * spread;
      // exp(shift) − 1 is the weights' relative error, doubled since both the weighted sum and the
      // total carry it. 2.01·u16 covers each weight's FP16 rounding; the n term covers float
      // summation over the keys, the blocks term the per-block rescalings, and the constant the
      // remaining float steps.
      const double relative = 2 * std::expm1(shift) + 2.01 * F16_UNIT_ROUNDOFF +
                              (2.0 * static_cast<double>(n) + 12.0 * static_cast<double>(blocks) + 20.0) *
                                  F32_UNIT_ROUNDOFF;
      for (std::uint64_t k = 0; k < d; ++k) {
        double exact = 0;
        double weighted_magnitude = 0;
        for (std::uint64_t j = 0; j < n; ++j) {
          const double v = value.values[j * hidden + h * d + k];
          exact += scores[j] * v;
          weighted_magnitude += scores[j] * std::fabs(v);
        }
        exact /= total;
        // The relative weight error times Σw|v| / Σw gives the absolute error of the average. The
        // bound then adds the FP16 rounding of the result and F16_UNDERFLOW as an absolute floor
        // near zero.
        const double e = relative * weighted_magnitude / total;
        const double bound = e + F16_UNIT_ROUNDOFF * (std::fabs(exact) + e) + F16_UNDERFLOW;
        const double error = std::fabs(got.values[(got_first_row + i) * got.columns + h * d + k] - exact);
        // An exact element is skipped, so a zero bound never gives 0/0; a nonzero error against a
        // zero bound makes the ratio infinite.
        if (error == 0) continue;
        worst = std::max(worst, bound > 0 ? error / bound : std::numeric_limits<double>::infinity());
      }
    }
  }
  return worst;
}

}  // namespace

sim::Result<PlanRun> run_flash_attention(const FlashAttentionPlan& plan, const FlashAttentionConfig& config,
                                         const exchange::Topology& topology, const RunOptions& options) {
  const std::uint64_t batch = config.batch_size;
  const std::uint64_t queries = query_length(config);
  const std::uint64_t keys = config.sequence_length;
  const std::uint64_t hidden = config.hidden_size;
  const std::uint64_t d = plan.head_dimension;
  const std::uint64_t p = plan.padded_head_dimension;
  const std::uint64_t c = plan.key_block_columns;
  // Query, key and value use seeds seed, seed + 1 and seed + 2. Batch entries are stacked
  // vertically, so entry b's row i is row b·queries + i.
  const Matrix query = sim::seeded_matrix(batch * queries, hidden, options.seed, sim::ElementFormat::F16);
  const Matrix key = sim::seeded_matrix(batch * keys, hidden, options.seed + 1, sim::ElementFormat::F16);
  const Matrix value = sim::seeded_matrix(batch * keys, hidden, options.seed + 2, sim::ElementFormat::F16);
  OVU_ASSIGN_OR_RETURN(
      Ran ran, lower_and_run(plan.schedule, topology, options.mutations, [&](sim::Card& card) -> sim::Status {
        for (const AttentionTaskPlacement& t : plan.tasks) {
          // The task's rows of its batch entry and the d columns of its head, widened to p columns
          // with zeros and written as C16 at the task's query address.
          const Matrix block = excerpt(query, t.batch * queries + t.query_row_start, t.query_rows, t.head * d, d,
                                       t.query_rows, p);
          OVU_TRY(sim::write_blocks(card, block, {buffer(t.tile, t.query_address, t.query_rows, p)}, sim::C16));
        }
        for (const AttentionKeyValuePlacement& kv : plan.key_values) {
          // Key and value blocks are padded to c rows: with 100 keys and c = 64, the second block
          // holds 36 rows and rows 36–63 are zero.
          const std::uint64_t first = kv.batch * keys + kv.key_row_start;
          OVU_TRY(sim::write_blocks(card, excerpt(key, first, kv.key_rows, kv.head * d, d, c, p),
                                    {buffer(kv.tile, kv.key_address, c, p)}, sim::C16));
          OVU_TRY(sim::write_blocks(card, excerpt(value, first, kv.key_rows, kv.head * d, d, c, p),
                                    {buffer(kv.tile, kv.value_address, c, p)}, sim::C16));
        }
        return {};
      }));
  // NaN everywhere, so any element that no task's output covers differs from the expected value.
  Matrix got{batch * queries, hidden, std::vector<float>(batch * queries * hidden, std::numeric_limits<float>::quiet_NaN())};
  for (const AttentionTaskPlacement& t : plan.tasks) {
    // Outputs are read with d columns, not p, and then scattered into the head's column span of
    // the task's rows.
    OVU_ASSIGN_OR_RETURN(const Matrix rows, sim::read_blocks(ran.card, {buffer(t.tile, t.output_address, t.query_rows, d)},
                                                             sim::C16, t.query_rows, d));
    for (std::uint64_t i = 0; i < t.query_rows; ++i) {
      for (std::uint64_t k = 0; k < d; ++k) {
        got.values[(t.batch * queries + t.query_row_start + i) * hidden + t.head * d + k] = rows.values[i * d + k];
      }
    }
  }
  // The host evaluation is given the plan's key block cuts, so it rescales at the same block
  // boundaries as the kernels.
  const std::vector<std::uint64_t> blocks = key_blocks(plan);
  Matrix expected{batch * queries, hidden, {}};
  double ratio = 0;
  // Each sequence is evaluated on the host on its own and appended in batch order, so the rows of
  // expected line up with those of got. The ratio is the largest over all sequences.
  for (std::uint64_t b = 0; b < batch; ++b) {
    const Matrix q = rows_of(query, b * queries, queries);
    const Matrix k = rows_of(key, b * keys, keys);
    const Matrix v = rows_of(value, b * keys, keys);
    OVU_ASSIGN_OR_RETURN(const Matrix part, sim::host_flash_attention_f16(q, k, v, config.attention_heads, blocks));
    expected.values.insert(expected.values.end(), part.values.begin(), part.values.end());
    if (options.check_error_bound) {
      ratio = std::max(ratio, attention_error_ratio(got, b * queries, q, k, v, config.attention_heads, blocks.size()));
    }
  }
  // The ratio stays 0 when check_error_bound is false.
  return finish(std::move(got), std::move(expected), std::move(ran), ratio);
}

sim::Result<PlanRun> run_row_sharded_attention(const Schedule& schedule, const std::vector<RowShardPlacement>& query,
                                               const std::vector<RowShardPlacement>& key,
                                               const std::vector<RowShardPlacement>& value,
                                               const FlashAttentionPlan& plan,
                                               const std::vector<RowShardPlacement>& output,
                                               const FlashAttentionConfig& config, const exchange::Topology& topology,
                                               const RunOptions& options) {
  const std::uint64_t queries = query_length(config);
  const std::uint64_t keys = config.sequence_length;
  const std::uint64_t hidden = config.hidden_size;
  // A16 keeps every column, so the stored width equals hidden and no padding column exists.
  const std::uint64_t stored = hidden;  // A16: panels of 16 columns, the last keeps what remains
  // Shard lists that name the same tensors hold the same matrix.
  auto same = [](const std::vector<RowShardPlacement>& a, const std::vector<RowShardPlacement>& b) {
    // Only the first shard's tensor is compared, and an empty list never matches. When key names
    // the query's tensor, k is q, so the host evaluates exactly the values the card holds.
    return !a.empty() && !b.empty() && a.front().tensor == b.front().tensor;
  };
  const Matrix q = sim::seeded_matrix(queries, hidden, options.seed, sim::ElementFormat::F16);
  const Matrix k = same(key, query) ? q : sim::seeded_matrix(keys, hidden, options.seed + 1, sim::ElementFormat::F16);
  // Value falls back to the query's matrix first, then the key's, and only otherwise gets a seed
  // of its own.
  const Matrix v = same(value, query) ? q
                   : same(value, key) ? k
                                      : sim::seeded_matrix(keys, hidden, options.seed + 2, sim::ElementFormat::F16);
  auto write_shards = [&](sim::Card& card, const Matrix& m, const std::vector<RowShardPlacement>& shards) -> sim::Status {
    for (const RowShardPlacement& s : shards) {
      // The shard's rows with every column, written as one A16 buffer at the shard's address.
      const Matrix rows = excerpt(m, s.row_start, s.rows, 0, hidden, s.rows, stored);
      OVU_TRY(sim::write_blocks(card, rows, {buffer(s.tile, s.address, s.rows, stored)}, sim::A16));
    }
    return {};
  };
  OVU_ASSIGN_OR_RETURN(Ran ran, lower_and_run(schedule, topology, options.mutations,
                                              [&](sim::Card& card) -> sim::Status {
                                                // All three inputs are written before the run;
                                                // shards of the same tensor receive the same values,
                                                // since they come from the same matrix.
                                                OVU_TRY(write_shards(card, q, query));
                                                OVU_TRY(write_shards(card, k, key));
                                                return write_shards(card, v, value);
                                              }));
  // NaN-filled for the same reason as in the stand-alone run: rows that no output shard covers
  // stay unequal to expected.
  Matrix got{queries, hidden, std::vector<float>(queries * hidden, std::numeric_limits<float>::quiet_NaN())};
  for (const RowShardPlacement& s : output) {
    OVU_ASSIGN_OR_RETURN(const Matrix rows, sim::read_blocks(ran.card, {buffer(s.tile, s.address, s.rows, stored)},
                                                             sim::A16, s.rows, stored));
    // Shard rows at or past the query length are not copied, so a shard may reach beyond the
    // sequence.
    for (std::uint64_t i = 0; i < s.rows && s.row_start + i < queries; ++i) {
      for (std::uint64_t c = 0; c < hidden; ++c) got.values[(s.row_start + i) * hidden + c] = rows.values[i * stored + c];
    }
  }
  const std::vector<std::uint64_t> blocks = key_blocks(plan);
  // One sequence only: there is no batch loop, and the whole matrices go to the host evaluation,
  // with the error check starting at row 0.
  OVU_ASSIGN_OR_RETURN(Matrix expected, sim::host_flash_attention_f16(q, k, v, config.attention_heads, blocks));
  const double ratio =
      options.check_error_bound ? attention_error_ratio(got, 0, q, k, v, config.attention_heads, blocks.size()) : 0.0;
  return finish(std::move(got), std::move(expected), std::move(ran), ratio);
}

}  // namespace ovu::runs
