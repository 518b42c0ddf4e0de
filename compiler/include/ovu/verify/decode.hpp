#pragma once
// Decoding of composed exchange programs, written from the word formats alone so that neither the
// verifier nor the card simulator trusts the encoders they check or execute.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace ovu {

// One run of words a tile sends: starting cycle, words, and source byte address.
struct DecodedSend {
  std::uint64_t cycle = 0;
  std::uint32_t count = 0;
  std::uint32_t address = 0;
  std::uint32_t direction = 0;
  std::size_t word = 0;  // index of the send word
  bool operator==(const DecodedSend&) const = default;
};

// One receive: the cycle at which the tile listens at its multiplexer, the physical id of the
// tile it listens to, the words it takes and the byte address they land at.
struct DecodedReceive {
  std::uint64_t listen_cycle = 0;
  std::uint32_t source_physical = 0;
  std::uint32_t count = 0;
  std::uint32_t address = 0;
  std::size_t word = 0;  // index of the source-select word
  // Empty when the receive-buffer word's timing agrees with the count; otherwise why not.
  std::string inconsistency;
  bool operator==(const DecodedReceive&) const = default;
};

struct DecodedProgram {
  std::vector<DecodedSend> sends;
  std::vector<DecodedReceive> receives;
  std::uint64_t cycles = 0;  // sum of the advances of all words
  bool operator==(const DecodedProgram&) const = default;
};

struct DecodeFailure {
  std::size_t word = 0;
  std::string message;
  bool operator==(const DecodeFailure&) const = default;
};

// Decodes one composed exchange program (entry word, bodies of sender and receiver rows, an
// optional padding delay, return word, then only zero words). `receiver_phase` is twice the
// physical row of the tile running it, which the receive-buffer word's timing depends on.
[[nodiscard]] std::expected<DecodedProgram, DecodeFailure> decode_exchange_program(
    std::span<const std::uint32_t> words, std::uint32_t receiver_phase);
// The same, decoded into `program`, whose lists keep their storage from one call to the next: a
// caller decoding every program of a card reuses one record per tile instead of allocating two
// lists per program. After a failure `program` holds what was decoded before the failing word.
[[nodiscard]] std::expected<void, DecodeFailure> decode_exchange_program(std::span<const std::uint32_t> words,
                                                                        std::uint32_t receiver_phase,
                                                                        DecodedProgram& program);

// The value `receiver_phase` takes on a tile: twice its physical row of 64 tiles.
[[nodiscard]] constexpr std::uint32_t receiver_phase_of(std::uint32_t physical_tile) { return physical_tile / 64 * 2; }

}  // namespace ovu
