#pragma once
// The reference workload: one pre-normalised transformer encoder layer.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/graph.hpp"

namespace ovu {

struct EncoderConfig {
  std::uint64_t sequence = 32;       // tokens (rows of the activations)
  std::uint64_t hidden = 64;         // model width
  std::uint64_t heads = 4;           // attention heads; must divide hidden
  std::uint64_t feed_forward = 256;  // width of the feed-forward layer
  bool operator==(const EncoderConfig&) const = default;
};

// Row-major weight matrices of the encoder layer.
struct EncoderWeights {
  std::vector<float> wq;  // [hidden, hidden]
  std::vector<float> wk;  // [hidden, hidden]
  std::vector<float> wv;  // [hidden, hidden]
  std::vector<float> wo;  // [hidden, hidden]
  std::vector<float> w1;  // [hidden, feed_forward]
  std::vector<float> w2;  // [feed_forward, hidden]

  // Reproducible weights: value(i) = (((17 i + 31 s) mod 101) - 50) / sqrt(50 R) per matrix of R rows and seed s.
  [[nodiscard]] static EncoderWeights deterministic(const EncoderConfig& config);
  bool operator==(const EncoderWeights&) const = default;
};

// The encoder layer as a graph: 22 tensors and 15 operations, "ffn_residual" the only output.
[[nodiscard]] Result<Graph> encoder_graph(const EncoderConfig& config);

std::ostream& operator<<(std::ostream& os, const EncoderConfig& config);
std::ostream& operator<<(std::ostream& os, const EncoderWeights& weights);

}  // namespace ovu
