#pragma once
// The reference workload: one pre-normalised transformer encoder layer.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/graph.hpp"

namespace ovu {

// Host memory the deterministic weights and the host reference (ovu/encoder/reference.hpp) may
// allocate: 4 GiB. A call that would need more is refused before anything is allocated:
// - `EncoderWeights::deterministic`: the six matrices, (4 hidden² + 2 hidden feed_forward) floats;
// - `encoder_reference`: the activations it holds, (10 sequence hidden + sequence feed_forward)
//   floats (each worker thread adds a scratch area of at most a few MiB);
// - `reference::matmul`: its rows × columns output.
inline constexpr std::uint64_t REFERENCE_MEMORY_LIMIT = std::uint64_t{1} << 32;
// Work `encoder_reference` takes on: 2^42 multiply-adds (each exponential counting as one),
// some minutes at the host's speed. A layer that needs more, such as a very long sequence whose
// attention grows with its square, is refused before anything is computed.
inline constexpr std::uint64_t REFERENCE_WORK_LIMIT = std::uint64_t{1} << 42;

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
  // Uses hidden and feed_forward only. Fails with "encoder weights exceed the 4 GiB host memory
  // limit" when the six matrices together would hold more than REFERENCE_MEMORY_LIMIT bytes,
  // checked before anything is allocated.
  [[nodiscard]] static Result<EncoderWeights> deterministic(const EncoderConfig& config);
  bool operator==(const EncoderWeights&) const = default;
};

// The encoder layer as a graph: 22 tensors and 15 operations, "ffn_residual" the only output.
[[nodiscard]] Result<Graph> encoder_graph(const EncoderConfig& config);

std::ostream& operator<<(std::ostream& os, const EncoderConfig& config);
std::ostream& operator<<(std::ostream& os, const EncoderWeights& weights);

}  // namespace ovu
