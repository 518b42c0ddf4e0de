#include "ovu/encoder/reference.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "encoder/blocked_product.hpp"
#include "encoder/parallel.hpp"
#include "encoder/row_operations.hpp"
#include "ovu/checked.hpp"

namespace ovu {
namespace reference {

namespace {

using detail::MatrixIn;
using detail::MatrixOut;

// Floats the host memory limit allows.
constexpr std::uint64_t FLOAT_LIMIT = REFERENCE_MEMORY_LIMIT / sizeof(float);

// Rows of the left operand one task of a parallel product takes.
constexpr std::size_t ROWS_PER_TASK = 64;

// Whether `values` is exactly a rows x columns matrix; the helpers read nothing outside it.
bool holds(const std::vector<float>& values, std::uint64_t rows, std::uint64_t columns) {
  const auto count = checked_mul(rows, columns);
  return count && *count == values.size();
}

// a × b × c for the thread heuristics, saturating instead of wrapping.
std::uint64_t work_of(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const auto ab = checked_mul(a, b);
  const auto abc = ab ? checked_mul(*ab, c) : std::nullopt;
  return abc.value_or(std::numeric_limits<std::uint64_t>::max());
}

std::size_t ceil_div_size(std::size_t value, std::size_t divisor) { return value / divisor + (value % divisor != 0); }

// out = left × right over row blocks spread across worker threads. The operands hold their
// dimensions; `out` has room for rows x columns.
void parallel_product(MatrixIn left, MatrixIn right, MatrixOut out, std::size_t rows, std::size_t inner,
                      std::size_t columns, unsigned threads) {
  const std::size_t tasks = ceil_div_size(rows, ROWS_PER_TASK);
  const unsigned workers = detail::worker_count(threads, tasks, work_of(rows, inner, columns));
  std::vector<std::vector<float>> scratch(workers, std::vector<float>(detail::product_scratch_floats()));
  detail::run_tasks(tasks, workers, [&](unsigned worker, std::size_t task) {
    const std::size_t r0 = task * ROWS_PER_TASK;
    detail::multiply(MatrixIn{left.data + r0 * left.row_stride, left.row_stride, 1}, right,
                     MatrixOut{out.data + r0 * out.row_stride, out.row_stride}, std::min(ROWS_PER_TASK, rows - r0),
                     inner, columns, scratch[worker].data());
  });
}

// The product of two row-major matrices whose sizes are already checked.
std::vector<float> product(const std::vector<float>& left, const std::vector<float>& right, std::size_t rows,
                           std::size_t inner, std::size_t columns, unsigned threads) {
  std::vector<float> output(rows * columns, 0.0F);
  if (output.empty()) return output;
  parallel_product(MatrixIn{left.data(), inner, 1}, MatrixIn{right.data(), columns, 1},
                   MatrixOut{output.data(), columns}, rows, inner, columns, threads);
  return output;
}

void normalize_row(const float* row, float* output, std::size_t columns, float epsilon) {
  const float n = static_cast<float>(columns);
  float sum = 0.0F;
  for (std::size_t c = 0; c < columns; ++c) sum = sum + row[c];
  const float mean = sum / n;
  float squares = 0.0F;
  for (std::size_t c = 0; c < columns; ++c) {
    const float deviation = row[c] - mean;
    squares = squares + deviation * deviation;
  }
  const float variance = squares / n;
  const float scale = 1.0F / std::sqrt(variance + epsilon);
  for (std::size_t c = 0; c < columns; ++c) output[c] = (row[c] - mean) * scale;
}

// Layer norm of a matrix whose size is already checked.
std::vector<float> normalize_rows(const std::vector<float>& input, std::size_t rows, std::size_t columns,
                                  float epsilon) {
  std::vector<float> output(input.size(), 0.0F);
  if (columns == 0) return output;  // no values: nothing to do for any number of rows
  for (std::size_t r = 0; r < rows; ++r) normalize_row(&input[r * columns], &output[r * columns], columns, epsilon);
  return output;
}

void softmax_row(float* row, std::size_t columns) {
  float maximum = -std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < columns; ++c) maximum = std::fmax(maximum, row[c]);
  float total = 0.0F;
  for (std::size_t c = 0; c < columns; ++c) {
    row[c] = std::exp(row[c] - maximum);
    total = total + row[c];
  }
  for (std::size_t c = 0; c < columns; ++c) row[c] = row[c] / total;
}

}  // namespace

Result<std::vector<float>> matmul(const std::vector<float>& left, const std::vector<float>& right, std::uint64_t rows,
                                  std::uint64_t inner, std::uint64_t columns, unsigned threads) {
  if (!holds(left, rows, inner) || !holds(right, inner, columns)) return graph_error("matmul operand size mismatch");
  const auto count = checked_mul(rows, columns);
  if (!count || *count > FLOAT_LIMIT) return graph_error("matmul output exceeds the 4 GiB host memory limit");
  return product(left, right, rows, inner, columns, threads);
}

Result<std::vector<float>> layer_norm(const std::vector<float>& input, std::uint64_t rows, std::uint64_t columns,
                                      float epsilon) {
  if (!holds(input, rows, columns)) return graph_error("layer norm input size mismatch");
  return normalize_rows(input, rows, columns, epsilon);
}

Status softmax_rows(std::vector<float>& values, std::uint64_t rows, std::uint64_t columns) {
  if (!holds(values, rows, columns)) return graph_error("softmax input size mismatch");
  if (columns == 0) return {};
  for (std::uint64_t r = 0; r < rows; ++r) softmax_row(values.data() + r * columns, columns);
  return {};
}

namespace detail {

std::vector<float> checked_product(const std::vector<float>& left, const std::vector<float>& right, std::size_t rows,
                                   std::size_t inner, std::size_t columns, unsigned threads) {
  return product(left, right, rows, inner, columns, threads);
}

void normalize_row(const float* row, float* output, std::size_t columns, float epsilon) {
  reference::normalize_row(row, output, columns, epsilon);
}

void softmax_row(float* row, std::size_t columns) { reference::softmax_row(row, columns); }

std::uint64_t saturating_work(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return work_of(a, b, c); }

}  // namespace detail

float gelu(float value) {
  constexpr float SQRT_TWO_OVER_PI = 0.7978846F;
  constexpr float CUBIC = 0.044715F;
  const float cube = (value * value) * value;
  return 0.5F * value * (1.0F + std::tanh(SQRT_TWO_OVER_PI * (value + CUBIC * cube)));
}

}  // namespace reference

namespace {

using reference::detail::MatrixIn;
using reference::detail::MatrixOut;

constexpr float LAYER_NORM_EPSILON = 1e-5F;

// Floats of attention scores one worker holds at a time (a block of rows of one head).
constexpr std::size_t SCORE_BLOCK_FLOATS = std::size_t{1} << 18;
constexpr std::size_t MAX_SCORE_BLOCK_ROWS = 64;

bool weights_fit(const EncoderConfig& config, const EncoderWeights& weights) {
  // A product beyond 64 bits matches no list; it must not wrap to a size that does.
  const auto square = checked_mul(config.hidden, config.hidden);
  const auto wide = checked_mul(config.hidden, config.feed_forward);
  return square && wide && weights.wq.size() == *square && weights.wk.size() == *square &&
         weights.wv.size() == *square && weights.wo.size() == *square && weights.w1.size() == *wide &&
         weights.w2.size() == *wide;
}

// Whether the activations the evaluation holds, 10 S×H matrices and one S×F, fit the limit.
bool activations_fit(const EncoderConfig& config) {
  const auto narrow = checked_mul(config.sequence, config.hidden);
  const auto wide = checked_mul(config.sequence, config.feed_forward);
  const auto narrow_all = narrow ? checked_mul<std::uint64_t>(*narrow, 10) : std::nullopt;
  const auto total = narrow_all && wide ? checked_add(*narrow_all, *wide) : std::nullopt;
  return total && *total <= REFERENCE_MEMORY_LIMIT / sizeof(float);
}

// Whether the multiply-adds of the layer fit the work limit: the four H x H projections, the
// attention scores and context, one exponential per score, and the two feed-forward products.
bool work_fits(const EncoderConfig& config) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  std::uint64_t total = 0;
  for (const auto& [a, b, c, times] : {std::array<std::uint64_t, 4>{s, h, h, 4}, {s, s, h, 2},
                                       {s, s, config.heads, 1}, {s, h, config.feed_forward, 2}}) {
    const auto term = checked_mul(reference::work_of(a, b, c), times);
    const auto sum = term ? checked_add(total, *term) : std::nullopt;
    if (!sum || *sum > REFERENCE_WORK_LIMIT) return false;
    total = *sum;
  }
  return true;
}

// Multi-head attention context [S, H] from q, k and v [S, H], scores scaled by 1 / sqrt(D).
// Each task is one head over a block of query rows: its scores, their softmax and its share
// of the context depend on nothing else, so the S x S score matrix is never held whole.
std::vector<float> attention_context(const EncoderConfig& config, const std::vector<float>& q,
                                     const std::vector<float>& k, const std::vector<float>& v, unsigned threads) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t d = h / config.heads;
  const float scale = std::sqrt(static_cast<float>(d));
  std::vector<float> context(s * h, 0.0F);
  if (s == 0) return context;

  const std::size_t block_rows = std::clamp<std::size_t>(SCORE_BLOCK_FLOATS / s, 1, MAX_SCORE_BLOCK_ROWS);
  const std::size_t blocks_per_head = (s + block_rows - 1) / block_rows;
  const std::size_t tasks = config.heads * blocks_per_head;
  const unsigned workers = reference::detail::worker_count(threads, tasks, reference::work_of(s, s, h));
  struct Scratch {
    std::vector<float> packed;
    std::vector<float> scores;
  };
  std::vector<Scratch> scratch(workers, Scratch{std::vector<float>(reference::detail::product_scratch_floats()),
                                                std::vector<float>(block_rows * s)});
  reference::detail::run_tasks(tasks, workers, [&](unsigned worker, std::size_t task) {
    const std::size_t offset = (task / blocks_per_head) * d;
    const std::size_t r0 = (task % blocks_per_head) * block_rows;
    const std::size_t rows = std::min(block_rows, s - r0);
    float* scores = scratch[worker].scores.data();
    float* packed = scratch[worker].packed.data();
    // scores(r, c) = sum over i of q[r, offset + i] × k[c, offset + i]: the right operand is k's
    // head columns read transposed.
    reference::detail::multiply(MatrixIn{&q[r0 * h + offset], h, 1}, MatrixIn{&k[offset], 1, h}, MatrixOut{scores, s},
                                rows, d, s, packed);
    for (std::size_t r = 0; r < rows; ++r) {
      float* row = scores + r * s;
      for (std::size_t c = 0; c < s; ++c) row[c] = row[c] / scale;
      reference::softmax_row(row, s);
    }
    reference::detail::multiply(MatrixIn{scores, s, 1}, MatrixIn{&v[offset], h, 1},
                                MatrixOut{&context[r0 * h + offset], h}, rows, s, d, packed);
  });
  return context;
}

void apply_gelu(std::vector<float>& values, std::size_t rows, std::size_t columns, unsigned threads) {
  constexpr std::size_t ROWS = 16;
  const std::size_t tasks = (rows + ROWS - 1) / ROWS;
  // A tanh costs a few dozen multiply-adds.
  const unsigned workers = reference::detail::worker_count(threads, tasks, rows * columns * 32);
  reference::detail::run_tasks(tasks, workers, [&](unsigned, std::size_t task) {
    const std::size_t end = std::min(rows, (task + 1) * ROWS) * columns;
    for (std::size_t i = task * ROWS * columns; i < end; ++i) values[i] = reference::gelu(values[i]);
  });
}

std::vector<float> add_elementwise(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> sum(left.size(), 0.0F);
  for (std::size_t i = 0; i < left.size(); ++i) sum[i] = left[i] + right[i];
  return sum;
}

}  // namespace

Result<std::vector<float>> encoder_reference(const EncoderConfig& config, const std::vector<float>& input,
                                             const EncoderWeights& weights, unsigned threads) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const auto input_size = checked_mul(s, h);
  if (!input_size || input.size() != *input_size) return graph_error("encoder input size mismatch");
  // Guards against reading out of range; the graph builder enforces the same dimension rule.
  if (h == 0 || config.heads == 0 || h % config.heads != 0) return graph_error("invalid encoder dimensions");
  if (!weights_fit(config, weights)) return graph_error("encoder weight size mismatch");
  if (!activations_fit(config)) return graph_error("encoder reference exceeds the 4 GiB host memory limit");
  if (!work_fits(config)) return graph_error("encoder reference exceeds the host work limit of 2^42 multiply-adds");

  using reference::product;
  const std::vector<float> normalized = reference::normalize_rows(input, s, h, LAYER_NORM_EPSILON);
  const std::vector<float> q = product(normalized, weights.wq, s, h, h, threads);
  const std::vector<float> k = product(normalized, weights.wk, s, h, h, threads);
  const std::vector<float> v = product(normalized, weights.wv, s, h, h, threads);
  const std::vector<float> context = attention_context(config, q, k, v, threads);
  const std::vector<float> projected = product(context, weights.wo, s, h, h, threads);
  const std::vector<float> residual = add_elementwise(input, projected);
  const std::vector<float> normalized2 = reference::normalize_rows(residual, s, h, LAYER_NORM_EPSILON);
  std::vector<float> up = product(normalized2, weights.w1, s, h, f, threads);
  apply_gelu(up, s, f, threads);
  const std::vector<float> down = product(up, weights.w2, s, f, h, threads);
  return add_elementwise(residual, down);
}

}  // namespace ovu
