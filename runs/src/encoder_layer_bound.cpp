#include "encoder_layer_bound.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "ovu/kernels.hpp"
#include "ovu/sim/numbers.hpp"
#include "run_support.hpp"

namespace ovu::runs::detail {

namespace {

// What encoder_reference's layer norms add to the variance.
constexpr double REFERENCE_EPSILON = 1e-5F;

struct Doubles {
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::vector<double> values;  // row-major

  Doubles(std::uint64_t r, std::uint64_t c) : rows(r), columns(c), values(r * c, 0.0) {}
  double* row(std::uint64_t r) { return values.data() + r * columns; }
  [[nodiscard]] const double* row(std::uint64_t r) const { return values.data() + r * columns; }
};

// Where the card stores a value in FP16: the reference evaluation keeps it as it is; an imitating
// evaluation multiplies it by 1 + u·U with U in [-1, 1), an error at least as large as rounding to
// nearest gives. Like rounding, U is a function of the value (a hash of its bits and the
// evaluation's seed), not a fresh draw: equal values get equal errors, as on the card, and the
// errors of repeated values add up as the card's do.
class Storage {
 public:
  static Storage exact() { return Storage(false, 0); }
  static Storage imitating(std::uint64_t seed) { return Storage(true, seed); }

  double operator()(double value) const {
    if (!imitating_) return value;
    return value * (1.0 + F16_UNIT_ROUNDOFF * uniform(std::bit_cast<std::uint64_t>(value)));
  }

 private:
  Storage(bool imitating, std::uint64_t seed) : imitating_(imitating), seed_(seed * 0x9e3779b97f4a7c15ULL) {}

  // The splitmix64 finaliser of the value's bits and the seed, scaled to [-1, 1).
  [[nodiscard]] double uniform(std::uint64_t bits) const {
    std::uint64_t z = bits ^ seed_;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    z ^= z >> 31U;
    return static_cast<double>(z >> 11U) * 0x1p-52 - 1.0;
  }

  bool imitating_;
  std::uint64_t seed_;
};

// One layer's operands as one evaluation sees them: FP32 for the reference, rounded to FP16 as the
// card holds them for the imitating evaluations.
struct LayerOperands {
  std::vector<float> wq, wk, wv, wo, w1, w2;
  std::vector<float> norm1_scale, norm1_shift, norm2_scale, norm2_shift;
};

LayerOperands operands_of(const EncoderLayerValues& layer, bool as_stored) {
  const auto take = [as_stored](const std::vector<float>& values) {
    return as_stored ? rounded_to_f16(values) : values;
  };
  const EncoderWeights& w = layer.weights;
  return {.wq = take(w.wq),
          .wk = take(w.wk),
          .wv = take(w.wv),
          .wo = take(w.wo),
          .w1 = take(w.w1),
          .w2 = take(w.w2),
          .norm1_scale = take(layer.norm1_scale),
          .norm1_shift = take(layer.norm1_shift),
          .norm2_scale = take(layer.norm2_scale),
          .norm2_shift = take(layer.norm2_shift)};
}

Doubles layer_norm(const Doubles& x, const std::vector<float>& scale, const std::vector<float>& shift, double epsilon,
                   const Storage& store) {
  Doubles y(x.rows, x.columns);
  const auto n = static_cast<double>(x.columns);
  for (std::uint64_t r = 0; r < x.rows; ++r) {
    const double* in = x.row(r);
    double mean = 0;
    for (std::uint64_t c = 0; c < x.columns; ++c) mean += in[c];
    mean /= n;
    double variance = 0;
    for (std::uint64_t c = 0; c < x.columns; ++c) variance += (in[c] - mean) * (in[c] - mean);
    const double inverse = 1.0 / std::sqrt(variance / n + epsilon);
    double* out = y.row(r);
    for (std::uint64_t c = 0; c < x.columns; ++c) out[c] = store((in[c] - mean) * inverse * scale[c] + shift[c]);
  }
  return y;
}

// a × W (W row-major, inner × columns), the partial sum stored after every LAYER_INNER_BLOCK inner
// values.
Doubles product(const Doubles& a, const std::vector<float>& w, std::uint64_t columns, const Storage& store) {
  Doubles y(a.rows, columns);
  std::vector<double> block(columns);
  for (std::uint64_t r = 0; r < a.rows; ++r) {
    const double* in = a.row(r);
    double* out = y.row(r);
    for (std::uint64_t start = 0; start < a.columns; start += LAYER_INNER_BLOCK) {
      std::ranges::fill(block, 0.0);
      for (std::uint64_t k = start; k < std::min(a.columns, start + LAYER_INNER_BLOCK); ++k) {
        const double x = in[k];
        const float* weights = w.data() + k * columns;
        for (std::uint64_t c = 0; c < columns; ++c) block[c] += x * weights[c];
      }
      for (std::uint64_t c = 0; c < columns; ++c) out[c] = store(out[c] + block[c]);
    }
  }
  return y;
}

// Softmax attention per head, σ = 1 / sqrt(head dimension); scores, the unnormalised weights and
// the output stored.
Doubles attention(const Doubles& q, const Doubles& k, const Doubles& v, std::uint64_t heads, const Storage& store) {
  const std::uint64_t d = q.columns / heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  Doubles y(q.rows, q.columns);
  std::vector<double> weights(k.rows);
  std::vector<double> sum(d);
  for (std::uint64_t i = 0; i < q.rows; ++i) {
    for (std::uint64_t head = 0; head < heads; ++head) {
      const double* query = q.row(i) + head * d;
      double largest = -std::numeric_limits<double>::infinity();
      for (std::uint64_t j = 0; j < k.rows; ++j) {
        const double* key = k.row(j) + head * d;
        double dot = 0;
        for (std::uint64_t c = 0; c < d; ++c) dot += query[c] * key[c];
        weights[j] = store(dot);
        largest = std::max(largest, weights[j]);
      }
      double total = 0;
      std::ranges::fill(sum, 0.0);
      for (std::uint64_t j = 0; j < k.rows; ++j) {
        const double weight = store(std::exp((weights[j] - largest) * scale));
        total += weight;
        const double* value = v.row(j) + head * d;
        for (std::uint64_t c = 0; c < d; ++c) sum[c] += weight * value[c];
      }
      double* out = y.row(i) + head * d;
      for (std::uint64_t c = 0; c < d; ++c) out[c] = store(sum[c] / total);
    }
  }
  return y;
}

Doubles added(const Doubles& a, const Doubles& b, const Storage& store) {
  Doubles y(a.rows, a.columns);
  for (std::size_t i = 0; i < y.values.size(); ++i) y.values[i] = store(a.values[i] + b.values[i]);
  return y;
}

// The tanh form, as the kernels and the reference define GELU.
Doubles gelu(const Doubles& a, const Storage& store) {
  Doubles y(a.rows, a.columns);
  const double root = std::sqrt(2.0 / std::numbers::pi);
  for (std::size_t i = 0; i < y.values.size(); ++i) {
    const double x = a.values[i];
    y.values[i] = store(0.5 * x * (1.0 + std::tanh(root * (x + 0.044715 * x * x * x))));
  }
  return y;
}

Doubles encoder_layer(const Doubles& x, const LayerOperands& w, const EncoderLayerConfig& config, double epsilon,
                      const Storage& store) {
  const std::uint64_t h = config.hidden_size;
  const Doubles n1 = layer_norm(x, w.norm1_scale, w.norm1_shift, epsilon, store);
  const Doubles q = product(n1, w.wq, h, store);
  const Doubles k = product(n1, w.wk, h, store);
  const Doubles v = product(n1, w.wv, h, store);
  const Doubles context = attention(q, k, v, config.attention_heads, store);
  const Doubles x1 = added(x, product(context, w.wo, h, store), store);
  const Doubles n2 = layer_norm(x1, w.norm2_scale, w.norm2_shift, epsilon, store);
  const Doubles up = gelu(product(n2, w.w1, config.feed_forward_size, store), store);
  return added(x1, product(up, w.w2, h, store), store);
}

// Evaluation 0 is the reference; evaluation e > 0 imitates the card's storage with seed e.
Doubles evaluation(unsigned e, const EncoderLayerConfig& config, const sim::Matrix& input,
                   const std::vector<LayerOperands>& exact, const std::vector<LayerOperands>& stored) {
  const Storage store = e == 0 ? Storage::exact() : Storage::imitating(e);
  const float kernel_epsilon = std::bit_cast<float>(config.epsilon_bits);
  const double epsilon =
      e == 0 ? REFERENCE_EPSILON : std::ldexp(static_cast<double>(epsilon_q30(kernel_epsilon)), -30);
  Doubles x(input.rows, input.columns);
  for (std::size_t i = 0; i < x.values.size(); ++i) {
    x.values[i] = e == 0 ? input.values[i] : sim::f16_to_f32(sim::f32_to_f16(input.values[i]));
  }
  for (std::size_t l = 0; l < exact.size(); ++l) {
    x = encoder_layer(x, e == 0 ? exact[l] : stored[l], config, epsilon, store);
  }
  return x;
}

}  // namespace

std::vector<float> rounded_to_f16(std::vector<float> values) {
  for (float& value : values) value = sim::f16_to_f32(sim::f32_to_f16(value));
  return values;
}

std::vector<double> perturbation_bounds(const EncoderLayerConfig& config, const sim::Matrix& input,
                                        const std::vector<EncoderLayerValues>& layers, unsigned threads) {
  std::vector<LayerOperands> exact;
  std::vector<LayerOperands> stored;
  for (const EncoderLayerValues& layer : layers) {
    exact.push_back(operands_of(layer, false));
    stored.push_back(operands_of(layer, true));
  }
  const unsigned evaluations = PERTURBED_EVALUATIONS + 1;
  const unsigned available = threads == 0 ? std::max(1U, std::thread::hardware_concurrency()) : threads;
  std::vector<Doubles> results(evaluations, Doubles(0, 0));
  std::atomic<unsigned> next{0};
  const auto work = [&] {
    for (unsigned e = next++; e < evaluations; e = next++) results[e] = evaluation(e, config, input, exact, stored);
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < std::min(available, evaluations); ++t) workers.emplace_back(work);
    work();
  }
  const Doubles& reference = results[0];
  const std::uint64_t columns = reference.columns;
  std::vector<double> bounds(reference.values.size());
  for (std::uint64_t r = 0; r < reference.rows; ++r) {
    // Per element, the mean square deviation over the imitations; then that of the whole row.
    double row_square = 0;
    for (std::uint64_t c = 0; c < columns; ++c) {
      double square = 0;
      for (unsigned e = 1; e < evaluations; ++e) {
        const double difference = results[e].row(r)[c] - reference.row(r)[c];
        square += difference * difference;
      }
      bounds[r * columns + c] = square / PERTURBED_EVALUATIONS;
      row_square += bounds[r * columns + c];
    }
    const double row_mean_square = columns == 0 ? 0.0 : row_square / static_cast<double>(columns);
    for (std::uint64_t c = 0; c < columns; ++c) {
      double& bound = bounds[r * columns + c];
      bound = BOUND_DEVIATIONS * std::sqrt(std::max(bound, row_mean_square));
    }
  }
  return bounds;
}

}  // namespace ovu::runs::detail
