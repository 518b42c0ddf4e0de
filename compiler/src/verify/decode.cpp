// An exchange word decoder written from the word formats alone, so that the verifier does not
// trust the encoders it checks.
#include <fmt/format.h>

#include "ovu/memory/tile_map.hpp"
#include "ovu/result.hpp"
#include "ovu/verify/decode.hpp"

namespace ovu {

namespace {

constexpr std::uint32_t ENTRY_WORD = 0x41800003;
constexpr std::uint32_t RETURN_WORD = 0x43A00000;
// The source-select value a receiver uses for its bulk wait, never a physical tile id.
constexpr std::uint32_t BULK_SOURCE = 1600;
constexpr std::uint32_t WINDOW_BASE = EXCHANGE_WINDOW_BASE;

enum class Kind : std::uint8_t { Entry, Return, Delay, Pic, Xpic, SendOff, Send, Other };

struct Word {
  Kind kind = Kind::Other;
  std::uint32_t a = 0;  // delay cycles, delay `a` fields, or count - 1 of a send
  std::uint32_t c = 0;  // `c` field of the delays, base word of a send
  std::uint32_t direction = 0;
  std::uint32_t b = 0;   // the `b` bit of the PIC and XPIC delays; bit 20 of a send continuation
  [[nodiscard]] std::uint64_t advance() const {
    switch (kind) {
      case Kind::Delay:
      case Kind::Pic:
      case Kind::Xpic:
      case Kind::SendOff:
      case Kind::Send:
        return static_cast<std::uint64_t>(a) + 1;
      default:
        return 0;
    }
  }
};

// Masks are tested in the order of the word table; the first match wins. Every field is
// decoded, including those the programs must leave at a fixed value.
Word classify(std::uint32_t w) {
  if (w == ENTRY_WORD) return {Kind::Entry};
  if (w == RETURN_WORD) return {Kind::Return};
  if ((w & 0xFFF80000U) == 0x40A00000U) return {Kind::Delay, w & 0x7FFFFU};
  if ((w & 0xFC000000U) == 0x60000000U) return {Kind::Pic, (w >> 19U) & 0x7FU, w & 0x3FFFFU, 0, (w >> 18U) & 1U};
  if ((w & 0xFC000000U) == 0x64000000U) return {Kind::Xpic, (w >> 14U) & 0xFFFU, w & 0x1FFFU, 0, (w >> 13U) & 1U};
  if ((w & 0xF8000000U) == 0x70000000U) {
    const std::uint32_t count_minus_one = ((w >> 21U) & 0x3FU) | (((w >> 14U) & 0x3FU) << 6U);
    return {Kind::SendOff, count_minus_one, (w >> 3U) & 0x7FFU, w & 7U, (w >> 20U) & 1U};
  }
  if ((w & 0xF8000000U) == 0x78000000U) return {Kind::Send, (w >> 21U) & 0x3FU, (w >> 3U) & 0x3FFFFU, w & 7U};
  return {Kind::Other};
}

// The `c` field of a receive-buffer word: bits 13 to 17 select the receive window (0x14000 is
// byte 0x50000 as a word address), bits 0 to 12 the word inside it.
constexpr std::uint32_t WINDOW_SELECT_MASK = 0x3E000;
constexpr std::uint32_t WINDOW_SELECT = 0x14000;

// Empty when the fields the programs fix hold their values; otherwise which one does not.
std::string fixed_field_deviation(const Word& w) {
  switch (w.kind) {
    case Kind::Pic:
      if (w.b != 0) return "buffer word has bit 18 set";
      if ((w.c & WINDOW_SELECT_MASK) != WINDOW_SELECT) {
        return fmt::format("buffer word selects window 0x{:x} in bits 13 to 17, not 0x{:x} (byte 0x{:x})",
                           (w.c & WINDOW_SELECT_MASK) >> 13U, WINDOW_SELECT >> 13U, WINDOW_BASE);
      }
      return {};
    case Kind::Xpic:
      if (w.b != 0) return w.c == BULK_SOURCE ? "bulk wait word has bit 13 set" : "source-select word has bit 13 set";
      return {};
    case Kind::SendOff:
      if (w.b != 0) return "send continuation has bit 20 set";
      if (w.c != 0) return fmt::format("send continuation has base field 0x{:x}, not 0", w.c);
      [[fallthrough]];
    case Kind::Send:
      if (w.direction < 1 || w.direction > 3) return fmt::format("send direction {} is not 1, 2 or 3", w.direction);
      return {};
    default:
      return {};
  }
}

bool is_bulk_wait(const Word& w) { return w.kind == Kind::Xpic && w.c == BULK_SOURCE; }

// The byte address a receive-buffer word names: its whole `c` field as a word address.
std::uint32_t window_address(std::uint32_t pic_c) { return pic_c * 4; }

DecodeFailure failure(std::size_t word, std::string message) { return DecodeFailure{word, std::move(message)}; }

}  // namespace

std::expected<DecodedProgram, DecodeFailure> decode_exchange_program(std::span<const std::uint32_t> words,
                                                                     std::uint32_t receiver_phase) {
  DecodedProgram program;
  OVU_TRY(decode_exchange_program(words, receiver_phase, program));
  return program;
}

std::expected<void, DecodeFailure> decode_exchange_program(std::span<const std::uint32_t> words,
                                                           std::uint32_t receiver_phase, DecodedProgram& program) {
  program.sends.clear();
  program.receives.clear();
  program.cycles = 0;
  if (words.empty() || words[0] != ENTRY_WORD) {
    return std::unexpected(failure(0, "program does not start with the entry word"));
  }
  for (std::size_t i = 1; i < words.size() && words[i] != RETURN_WORD; ++i) {
    if (std::string deviation = fixed_field_deviation(classify(words[i])); !deviation.empty()) {
      return std::unexpected(failure(i, std::move(deviation)));
    }
  }
  std::uint64_t cycle = 0;
  std::size_t i = 1;
  const auto word_at = [&](std::size_t index) { return index < words.size() ? classify(words[index]) : Word{}; };
  for (;;) {
    if (i >= words.size()) return std::unexpected(failure(i, "program has no return word"));
    const Word w = classify(words[i]);
    switch (w.kind) {
      case Kind::Return: {
        for (std::size_t rest = i + 1; rest < words.size(); ++rest) {
          if (words[rest] != 0) {
            return std::unexpected(failure(rest, fmt::format("word 0x{:08x} after the return word", words[rest])));
          }
        }
        program.cycles = cycle;
        return {};
      }
      case Kind::Delay:
        cycle += w.advance();
        ++i;
        break;
      case Kind::Send: {
        DecodedSend send{cycle, w.a + 1, w.c * 4, w.direction, i};
        cycle += w.advance();
        ++i;
        for (Word next = word_at(i); next.kind == Kind::SendOff; next = word_at(i)) {
          // A continuation fans out to every receiver (3) or keeps its send's direction.
          if (next.direction != 3 && next.direction != w.direction) {
            return std::unexpected(failure(i, fmt::format("send continuation in direction {}, its send in {}",
                                                          next.direction, w.direction)));
          }
          send.count += next.a + 1;
          cycle += next.advance();
          ++i;
        }
        program.sends.push_back(send);
        break;
      }
      case Kind::Xpic: {
        if (w.c == BULK_SOURCE) return std::unexpected(failure(i, "bulk receive wait outside a receive"));
        DecodedReceive receive{cycle + w.a, w.c, 0, 0, i, {}};
        cycle += w.advance();
        ++i;
        Word next = word_at(i);
        std::uint32_t expected_pic = 0;
        if (is_bulk_wait(next)) {
          // Up to 51 words: the bulk wait comes before the buffer word.
          receive.count = next.a + 1;
          cycle += next.advance();
          ++i;
          const Word pic = word_at(i);
          if (pic.kind != Kind::Pic) return std::unexpected(failure(i, "receive has no buffer word"));
          receive.address = window_address(pic.c);
          cycle += pic.advance();
          ++i;
          expected_pic = receive.count <= 51 ? 51 - receive.count + receiver_phase : 0;
          if (receive.count > 51 || pic.a != expected_pic) {
            receive.inconsistency = fmt::format("buffer wait {} does not fit a receive of {} words", pic.a, receive.count);
          }
        } else if (next.kind == Kind::Pic) {
          receive.address = window_address(next.c);
          const std::uint32_t pic_a = next.a;
          cycle += next.advance();
          ++i;
          const Word bulk = word_at(i);
          if (is_bulk_wait(bulk)) {
            // 52 words wait one cycle less in the buffer word; 53 and more carry count - 53.
            receive.count = bulk.a == 0 && pic_a == receiver_phase + 50 ? 52 : bulk.a + 53;
            expected_pic = receive.count == 52 ? receiver_phase + 50 : receiver_phase + 51;
            cycle += bulk.advance();
            ++i;
          } else {
            receive.count = 1;
            expected_pic = receiver_phase + 51;
          }
          if (pic_a != expected_pic) {
            receive.inconsistency = fmt::format("buffer wait {} does not fit a receive of {} words", pic_a, receive.count);
          }
        } else {
          return std::unexpected(failure(i, "receive has no buffer word"));
        }
        program.receives.push_back(std::move(receive));
        break;
      }
      case Kind::Pic:
        return std::unexpected(failure(i, "buffer word outside a receive"));
      case Kind::SendOff:
        return std::unexpected(failure(i, "send continuation without a send"));
      case Kind::Entry:
        return std::unexpected(failure(i, "second entry word"));
      case Kind::Other:
        return std::unexpected(failure(i, fmt::format("unknown word 0x{:08x}", words[i])));
    }
  }
}

}  // namespace ovu
