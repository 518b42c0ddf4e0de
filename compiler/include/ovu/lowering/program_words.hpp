#pragma once
// A tile's exchange program of one epoch, kept once however many records hold it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <span>
#include <vector>

namespace ovu {

// An immutable list of 32-bit words in one heap block (reference count, length, words) that
// copies share: an epoch's composed program and every tile-program step that runs it hold the
// same block, so a whole-card lowering keeps each program once, and a copy costs a reference
// count rather than a heap block of its own. Reads like a vector of words; to change words, build
// a new list. Copies may be made and dropped on several threads at once.
class ProgramWords {
 public:
  using value_type = std::uint32_t;
  using const_iterator = const std::uint32_t*;
  using iterator = const_iterator;

  ProgramWords() = default;  // no words
  // Copies the words.
  ProgramWords(std::span<const std::uint32_t> words);        // NOLINT(google-explicit-constructor)
  ProgramWords(const std::vector<std::uint32_t>& words)      // NOLINT(google-explicit-constructor)
      : ProgramWords(std::span<const std::uint32_t>(words)) {}
  ProgramWords(std::initializer_list<std::uint32_t> words)  // NOLINT(google-explicit-constructor)
      : ProgramWords(std::span<const std::uint32_t>(words.begin(), words.size())) {}

  ProgramWords(const ProgramWords& other) noexcept;
  ProgramWords(ProgramWords&& other) noexcept;
  ProgramWords& operator=(const ProgramWords& other) noexcept;
  ProgramWords& operator=(ProgramWords&& other) noexcept;
  ~ProgramWords();

  [[nodiscard]] const std::uint32_t* data() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const_iterator begin() const { return data(); }
  [[nodiscard]] const_iterator end() const { return data() + size(); }
  [[nodiscard]] std::uint32_t operator[](std::size_t i) const { return data()[i]; }
  [[nodiscard]] std::uint32_t front() const { return data()[0]; }
  [[nodiscard]] std::uint32_t back() const { return data()[size() - 1]; }
  operator std::span<const std::uint32_t>() const { return {data(), size()}; }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] std::vector<std::uint32_t> to_vector() const { return {begin(), end()}; }

  // True when both hold the same block, without reading the words.
  [[nodiscard]] bool shares_words_with(const ProgramWords& other) const { return block_ == other.block_; }

  // Equal words, wherever they are kept.
  bool operator==(const ProgramWords& other) const;
  bool operator==(std::span<const std::uint32_t> words) const;
  bool operator==(const std::vector<std::uint32_t>& words) const {
    return *this == std::span<const std::uint32_t>(words);
  }

 private:
  struct Block {
    std::atomic<std::uint32_t> references;
    std::uint32_t size;
  };
  // The words follow the block header.
  static const std::uint32_t* words_of(const Block* block);
  void release() noexcept;

  Block* block_ = nullptr;
};

// The words in hexadecimal, as a list (the debug form of a row of words).
std::ostream& operator<<(std::ostream& os, const ProgramWords& words);

}  // namespace ovu
