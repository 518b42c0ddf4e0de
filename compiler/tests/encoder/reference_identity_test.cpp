// The fast host reference against its definition: the straightforward loops below, one
// accumulation order and one rounding per operation, must give the same bits for every shape
// and every number of worker threads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ovu/encoder/reference.hpp"
#include "ovu/random.hpp"

namespace ovu {
namespace {

// ---- the definition ----

std::vector<float> defined_matmul(const std::vector<float>& left, const std::vector<float>& right, std::uint64_t rows,
                                  std::uint64_t inner, std::uint64_t columns) {
  // Zero-filled output, so an inner size of 0 (the 7 x 0 x 5 shape) yields an all-zero product
  // without entering the k loop.
  std::vector<float> output(rows * columns, 0.0F);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      // Each element starts from +0.0 and adds the products in ascending k. A sum of only
      // negative-zero products therefore ends as +0.0, which the reference must reproduce.
      float accumulator = 0.0F;
      // Row-major indexing: left is rows x inner, right is inner x columns.
      for (std::uint64_t k = 0; k < inner; ++k) accumulator = (left[r * inner + k] * right[k * columns + c]) + accumulator;
      output[r * columns + c] = accumulator;
    }
  }
  return output;
}

std::vector<float> defined_layer_norm(const std::vector<float>& input, std::uint64_t rows, std::uint64_t columns,
                                      float epsilon) {
  std::vector<float> output(input.size(), 0.0F);
  // The divisor is the column count itself, so mean and variance are population statistics (divide
  // by n, not n - 1).
  const float n = static_cast<float>(columns);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* row = input.data() + r * columns;
    float sum = 0.0F;
    for (std::uint64_t c = 0; c < columns; ++c) sum = sum + row[c];
    const float mean = sum / n;
    float squares = 0.0F;
    // Variance comes from a second pass over deviations from the already rounded mean, not from
    // mean-of-squares minus squared mean, so the reference must use the same two passes to match
    // bits.
    for (std::uint64_t c = 0; c < columns; ++c) {
      const float deviation = row[c] - mean;
      squares = squares + deviation * deviation;
    }
    const float variance = squares / n;
    // One reciprocal per row and a multiply per element. For a one-column row the deviation is 0
    // and the variance is 0, so the output is 0 times 1/sqrt(1e-5), i.e. 0.
    const float scale = 1.0F / std::sqrt(variance + epsilon);
    for (std::uint64_t c = 0; c < columns; ++c) output[r * columns + c] = (row[c] - mean) * scale;
  }
  return output;
}

void defined_softmax_rows(std::vector<float>& values, std::uint64_t rows, std::uint64_t columns) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* row = values.data() + r * columns;
    // Starting from -infinity, fmax keeps the largest entry and skips a NaN operand, so a
    // one-column row takes its own value as maximum.
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::uint64_t c = 0; c < columns; ++c) maximum = std::fmax(maximum, row[c]);
    float total = 0.0F;
    for (std::uint64_t c = 0; c < columns; ++c) {
      // Subtracting the maximum makes the largest term exp(0) = 1, so the total is at least 1 and
      // no term overflows. For example, row {1, 3} gives about 0.135 and 1, total about 1.135.
      row[c] = std::exp(row[c] - maximum);
      total = total + row[c];
    }
    // Each entry is divided by the total rather than multiplied by its reciprocal, which rounds
    // differently.
    for (std::uint64_t c = 0; c < columns; ++c) row[c] = row[c] / total;
  }
}

float defined_gelu(float value) {
  // The cube is grouped as (x*x)*x, fixing the rounding order the reference has to follow.
  const float cube = (value * value) * value;
  return 0.5F * value * (1.0F + std::tanh(0.7978846F * (value + 0.044715F * cube)));
}

std::vector<float> defined_add(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> sum(left.size(), 0.0F);
  // The length comes from left; callers pass vectors of equal size.
  for (std::size_t i = 0; i < left.size(); ++i) sum[i] = left[i] + right[i];
  return sum;
}

std::vector<float> defined_encoder(const EncoderConfig& config, const std::vector<float>& input,
                                   const EncoderWeights& weights) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  // Head width uses integer division, and every config below divides evenly. For example, hidden 8
  // with 2 heads gives d = 4, and head 1 uses columns 4 to 7 of each row.
  const std::uint64_t d = h / config.heads;
  // Pre-norm order: the projections read the normalized input, but the first residual adds the raw
  // input.
  const std::vector<float> normalized = defined_layer_norm(input, s, h, 1e-5F);
  const std::vector<float> q = defined_matmul(normalized, weights.wq, s, h, h);
  const std::vector<float> k = defined_matmul(normalized, weights.wk, s, h, h);
  const std::vector<float> v = defined_matmul(normalized, weights.wv, s, h, h);
  std::vector<float> context(s * h, 0.0F);
  // Scores are divided by sqrt(d), not multiplied by 1/sqrt(d), and the two round differently.
  const float scale = std::sqrt(static_cast<float>(d));
  for (std::uint64_t head = 0; head < config.heads; ++head) {
    std::vector<float> scores(s * s, 0.0F);
    for (std::uint64_t r = 0; r < s; ++r) {
      for (std::uint64_t c = 0; c < s; ++c) {
        float dot = 0.0F;
        // Dot product of query row r with key row c over this head's d columns only, summed in
        // ascending i.
        for (std::uint64_t i = 0; i < d; ++i) dot = (q[r * h + head * d + i] * k[c * h + head * d + i]) + dot;
        scores[r * s + c] = dot / scale;
      }
    }
    // Softmax over the keys, one row per query, in this head's s x s score matrix.
    defined_softmax_rows(scores, s, s);
    for (std::uint64_t r = 0; r < s; ++r) {
      for (std::uint64_t i = 0; i < d; ++i) {
        float sum = 0.0F;
        // Score-weighted sum of value rows over ascending c. Each head writes only its own column
        // slice, so the heads fill disjoint columns of context.
        for (std::uint64_t c = 0; c < s; ++c) sum = (scores[r * s + c] * v[c * h + head * d + i]) + sum;
        context[r * h + head * d + i] = sum;
      }
    }
  }
  // First residual: the raw input plus the attention context projected through wo.
  const std::vector<float> residual = defined_add(input, defined_matmul(context, weights.wo, s, h, h));
  // Feed-forward: a second layer norm of the residual, projection from h to f columns through w1,
  // then GELU on every element.
  std::vector<float> up = defined_matmul(defined_layer_norm(residual, s, h, 1e-5F), weights.w1, s, h, f);
  for (float& value : up) value = defined_gelu(value);
  // Second residual: w2 projects back from f to h, and the result is added to the first residual.
  return defined_add(residual, defined_matmul(up, weights.w2, s, f, h));
}

// ---- data and comparison ----

// Mixed signs and magnitudes from 2^-12 to 2^13, with signed zeros among them.
std::vector<float> mixed_values(std::mt19937_64& rng, std::uint64_t count, int max_exponent = 12) {
  std::vector<float> values(count);
  for (float& value : values) {
    // Kind 0 gives +0 and kind 1 gives -0. Any other kind gives a nonzero value whose sign follows
    // its parity: even positive, odd negative.
    const std::uint64_t kind = uniform(rng, 0, 15);
    if (kind == 0) {
      value = 0.0F;
    } else if (kind == 1) {
      value = -0.0F;
    } else {
      // The mantissa is 1 plus a random 23-bit fraction, so it lies in [1, 2) and any fraction bit
      // of the float can be set.
      const float mantissa = 1.0F + static_cast<float>(uniform(rng, 0, (1U << 23) - 1)) / static_cast<float>(1U << 23);
      // The drawn exponent is shifted down by max_exponent so it can be negative; a smaller
      // max_exponent, such as the 2 used for encoder weights, narrows the magnitudes.
      const int exponent = static_cast<int>(uniform(rng, 0, 2 * static_cast<std::uint64_t>(max_exponent))) - max_exponent;
      value = std::ldexp(kind % 2 == 0 ? mantissa : -mantissa, exponent);
    }
  }
  return values;
}

// The index of the first element whose bits differ (NaNs match any NaN), or -1.
long first_difference(const std::vector<float>& expected, const std::vector<float>& actual) {
  // A size mismatch is reported as a difference at index 0, so the caller's comparison with -1
  // fails.
  if (expected.size() != actual.size()) return 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // NaNs match only as NaN, ignoring sign and payload. Every other value, including -0 against
    // +0, must match bit for bit.
    const bool same = std::isnan(expected[i]) ? std::isnan(actual[i])
                                              : std::bit_cast<std::uint32_t>(expected[i]) ==
                                                    std::bit_cast<std::uint32_t>(actual[i]);
    if (!same) return static_cast<long>(i);
  }
  return -1;
}

// The expected result is computed once per shape and compared for each count here, so any
// dependence on the thread count shows as a mismatch.
constexpr unsigned THREAD_COUNTS[] = {1, 3};

// Dimensions of one product: left is rows x inner, right is inner x columns.
struct Shape {
  std::uint64_t rows;
  std::uint64_t inner;
  std::uint64_t columns;
};

TEST(ReferenceIdentity, MatmulMatchesTheStraightforwardLoopBitForBit) {
  // Single rows and columns, sizes on, below and past every block edge (6 rows, 8 columns,
  // 256 inner steps, 512 columns, 64-row tasks), and one product large enough to use threads.
  const Shape shapes[] = {{1, 1, 1},    {1, 5, 1},     {1, 300, 7},   {9, 1, 1},      {5, 3, 1},
                          {7, 0, 5},    {1, 1, 1000},  {6, 256, 8},   {13, 257, 17},  {65, 31, 9},
                          {2, 600, 3},  {7, 513, 513}, {131, 259, 515}};
  // A fixed seed gives the same data on every run.
  std::mt19937_64 rng(15);
  for (const Shape& shape : shapes) {
    const std::vector<float> left = mixed_values(rng, shape.rows * shape.inner);
    const std::vector<float> right = mixed_values(rng, shape.inner * shape.columns);
    const std::vector<float> expected = defined_matmul(left, right, shape.rows, shape.inner, shape.columns);
    for (const unsigned threads : THREAD_COUNTS) {
      const auto actual = reference::matmul(left, right, shape.rows, shape.inner, shape.columns, threads);
      // ASSERT stops the test before a failed result is dereferenced.
      ASSERT_TRUE(actual.has_value()) << actual.error();
      EXPECT_EQ(first_difference(expected, *actual), -1)
          << shape.rows << " x " << shape.inner << " x " << shape.columns << ", " << threads << " threads";
    }
  }
}

TEST(ReferenceIdentity, MatmulWithInfinitiesAndNaNsMatchesTheLoop) {
  std::mt19937_64 rng(16);
  const Shape shape{70, 300, 21};
  std::vector<float> left = mixed_values(rng, shape.rows * shape.inner);
  std::vector<float> right = mixed_values(rng, shape.inner * shape.columns);
  // Placed specials: left row 0 at k 5, left row 40 at k 280, right row 3 at column 4, right row
  // 290 at column 20. The NaN makes output column 4 NaN in every row. An infinity times zero, or
  // opposite infinities in one sum, also give NaN.
  left[5] = std::numeric_limits<float>::infinity();
  left[shape.inner * 40 + 280] = -std::numeric_limits<float>::infinity();
  right[shape.columns * 3 + 4] = std::numeric_limits<float>::quiet_NaN();
  right[shape.columns * 290 + 20] = std::numeric_limits<float>::infinity();
  const std::vector<float> expected = defined_matmul(left, right, shape.rows, shape.inner, shape.columns);
  for (const unsigned threads : THREAD_COUNTS) {
    const auto actual = reference::matmul(left, right, shape.rows, shape.inner, shape.columns, threads);
    ASSERT_TRUE(actual.has_value()) << actual.error();
    EXPECT_EQ(first_difference(expected, *actual), -1) << threads << " threads";
  }
}

TEST(ReferenceIdentity, RowHelpersMatchTheLoopBitForBit) {
  std::mt19937_64 rng(17);
  // One element, several one-column rows, one row, and a wider 9 x 130 block.
  for (const auto& [rows, columns] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {3, 1}, {1, 7}, {9, 130}}) {
    const std::vector<float> values = mixed_values(rng, rows * columns);
    EXPECT_EQ(first_difference(defined_layer_norm(values, rows, columns, 1e-5F),
                               *reference::layer_norm(values, rows, columns, 1e-5F)),
              -1);
    // softmax_rows works in place, so each side gets its own copy of the same input.
    std::vector<float> expected = values;
    std::vector<float> actual = values;
    defined_softmax_rows(expected, rows, columns);
    ASSERT_TRUE(reference::softmax_rows(actual, rows, columns).has_value());
    EXPECT_EQ(first_difference(expected, actual), -1) << rows << " x " << columns;
  }
}

TEST(ReferenceIdentity, EncoderMatchesTheStraightforwardLoopsBitForBit) {
  // One token, one head, a head dimension of 1, odd sizes, more tokens than one row block of a
  // task, and a layer large enough that attention and products run on several threads.
  const EncoderConfig configs[] = {
      {.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16},
      {.sequence = 1, .hidden = 4, .heads = 1, .feed_forward = 3},
      {.sequence = 5, .hidden = 6, .heads = 6, .feed_forward = 7},
      {.sequence = 70, .hidden = 12, .heads = 4, .feed_forward = 33},
      {.sequence = 130, .hidden = 128, .heads = 4, .feed_forward = 40},
  };
  std::mt19937_64 rng(18);
  for (const EncoderConfig& config : configs) {
    const std::uint64_t s = config.sequence;
    const std::uint64_t h = config.hidden;
    const std::uint64_t f = config.feed_forward;
    // Weights small enough that attention scores stay finite, inputs of every magnitude.
    const EncoderWeights weights{mixed_values(rng, h * h, 2), mixed_values(rng, h * h, 2), mixed_values(rng, h * h, 2),
                                 mixed_values(rng, h * h, 2), mixed_values(rng, h * f, 2), mixed_values(rng, f * h, 2)};
    const std::vector<float> input = mixed_values(rng, s * h);
    const std::vector<float> expected = defined_encoder(config, input, weights);
    for (const unsigned threads : THREAD_COUNTS) {
      const auto actual = encoder_reference(config, input, weights, threads);
      ASSERT_TRUE(actual.has_value()) << actual.error();
      EXPECT_EQ(first_difference(expected, *actual), -1) << config << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace ovu
