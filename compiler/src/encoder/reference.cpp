#include "ovu/encoder/reference.hpp"

#include <cmath>
#include <limits>

#include "ovu/checked.hpp"

namespace ovu {
namespace reference {

namespace {
// Whether `values` is exactly a rows x columns matrix; the helpers read nothing outside it.
bool holds(const std::vector<float>& values, std::uint64_t rows, std::uint64_t columns) {
  const auto count = checked_mul(rows, columns);
  return count && *count == values.size();
}
}  // namespace

std::vector<float> matmul(const std::vector<float>& left, const std::vector<float>& right, std::uint64_t rows,
                          std::uint64_t inner, std::uint64_t columns) {
  if (!holds(left, rows, inner) || !holds(right, inner, columns) || !checked_mul(rows, columns)) return {};
  std::vector<float> output(rows * columns, 0.0F);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      float accumulator = 0.0F;
      for (std::uint64_t k = 0; k < inner; ++k) {
        accumulator = (left[r * inner + k] * right[k * columns + c]) + accumulator;
      }
      output[r * columns + c] = accumulator;
    }
  }
  return output;
}

std::vector<float> layer_norm(const std::vector<float>& input, std::uint64_t rows, std::uint64_t columns,
                              float epsilon) {
  if (!holds(input, rows, columns)) return {};
  std::vector<float> output(input.size(), 0.0F);
  const float n = static_cast<float>(columns);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* row = input.data() + r * columns;
    float sum = 0.0F;
    for (std::uint64_t c = 0; c < columns; ++c) sum = sum + row[c];
    const float mean = sum / n;
    float squares = 0.0F;
    for (std::uint64_t c = 0; c < columns; ++c) {
      const float deviation = row[c] - mean;
      squares = squares + deviation * deviation;
    }
    const float variance = squares / n;
    const float scale = 1.0F / std::sqrt(variance + epsilon);
    for (std::uint64_t c = 0; c < columns; ++c) output[r * columns + c] = (row[c] - mean) * scale;
  }
  return output;
}

void softmax_rows(std::vector<float>& values, std::uint64_t rows, std::uint64_t columns) {
  if (!holds(values, rows, columns)) return;
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* row = values.data() + r * columns;
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::uint64_t c = 0; c < columns; ++c) maximum = std::fmax(maximum, row[c]);
    float total = 0.0F;
    for (std::uint64_t c = 0; c < columns; ++c) {
      row[c] = std::exp(row[c] - maximum);
      total = total + row[c];
    }
    for (std::uint64_t c = 0; c < columns; ++c) row[c] = row[c] / total;
  }
}

float gelu(float value) {
  constexpr float SQRT_TWO_OVER_PI = 0.7978846F;
  constexpr float CUBIC = 0.044715F;
  const float cube = (value * value) * value;
  return 0.5F * value * (1.0F + std::tanh(SQRT_TWO_OVER_PI * (value + CUBIC * cube)));
}

}  // namespace reference

namespace {

constexpr float LAYER_NORM_EPSILON = 1e-5F;

bool weights_fit(const EncoderConfig& config, const EncoderWeights& weights) {
  // A product beyond 64 bits matches no list; it must not wrap to a size that does.
  const auto square = checked_mul(config.hidden, config.hidden);
  const auto wide = checked_mul(config.hidden, config.feed_forward);
  return square && wide && weights.wq.size() == *square && weights.wk.size() == *square &&
         weights.wv.size() == *square && weights.wo.size() == *square && weights.w1.size() == *wide &&
         weights.w2.size() == *wide;
}

// Multi-head attention context [S, H] from q, k and v [S, H], scores scaled by 1 / sqrt(D).
std::vector<float> attention_context(const EncoderConfig& config, const std::vector<float>& q,
                                     const std::vector<float>& k, const std::vector<float>& v) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t d = h / config.heads;
  const float scale = std::sqrt(static_cast<float>(d));
  std::vector<float> context(s * h, 0.0F);
  for (std::uint64_t head = 0; head < config.heads; ++head) {
    const std::uint64_t offset = head * d;
    std::vector<float> scores(s * s, 0.0F);
    for (std::uint64_t r = 0; r < s; ++r) {
      for (std::uint64_t c = 0; c < s; ++c) {
        float dot = 0.0F;
        for (std::uint64_t i = 0; i < d; ++i) dot = (q[r * h + offset + i] * k[c * h + offset + i]) + dot;
        scores[r * s + c] = dot / scale;
      }
    }
    reference::softmax_rows(scores, s, s);
    for (std::uint64_t r = 0; r < s; ++r) {
      for (std::uint64_t i = 0; i < d; ++i) {
        float sum = 0.0F;
        for (std::uint64_t c = 0; c < s; ++c) sum = (scores[r * s + c] * v[c * h + offset + i]) + sum;
        context[r * h + offset + i] = sum;
      }
    }
  }
  return context;
}

std::vector<float> add_elementwise(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> sum(left.size(), 0.0F);
  for (std::size_t i = 0; i < left.size(); ++i) sum[i] = left[i] + right[i];
  return sum;
}

}  // namespace

Result<std::vector<float>> encoder_reference(const EncoderConfig& config, const std::vector<float>& input,
                                             const EncoderWeights& weights) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const auto input_size = checked_mul(s, h);
  if (!input_size || input.size() != *input_size) return graph_error("encoder input size mismatch");
  // Guards against reading out of range; the graph builder enforces the same dimension rule.
  if (h == 0 || config.heads == 0 || h % config.heads != 0 || !checked_mul(s, s) || !checked_mul(s, f)) {
    return graph_error("invalid encoder dimensions");
  }
  if (!weights_fit(config, weights)) return graph_error("encoder weight size mismatch");

  using namespace reference;
  const std::vector<float> normalized = layer_norm(input, s, h, LAYER_NORM_EPSILON);
  const std::vector<float> q = matmul(normalized, weights.wq, s, h, h);
  const std::vector<float> k = matmul(normalized, weights.wk, s, h, h);
  const std::vector<float> v = matmul(normalized, weights.wv, s, h, h);
  const std::vector<float> context = attention_context(config, q, k, v);
  const std::vector<float> projected = matmul(context, weights.wo, s, h, h);
  const std::vector<float> residual = add_elementwise(input, projected);
  const std::vector<float> normalized2 = layer_norm(residual, s, h, LAYER_NORM_EPSILON);
  std::vector<float> up = matmul(normalized2, weights.w1, s, h, f);
  for (float& value : up) value = gelu(value);
  const std::vector<float> down = matmul(up, weights.w2, s, f, h);
  return add_elementwise(residual, down);
}

}  // namespace ovu
