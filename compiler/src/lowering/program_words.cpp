/*
 * Keeps a program's words in one heap block that starts with a reference count and a word count
 * and is followed directly by the words, letting copies share that block. Copying raises the
 * count, moving takes the pointer, and release lowers it and frees the block when the last holder
 * lets go. An empty span gives a holder with no block, read as null data and size 0. Equality
 * first checks for a shared block, then compares words.
 */
#include "ovu/lowering/program_words.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "ovu/debug.hpp"

namespace ovu {

namespace {

// The words start right after the header, which keeps them aligned.
constexpr std::size_t HEADER_BYTES = 8;

}  // namespace

ProgramWords::ProgramWords(std::span<const std::uint32_t> words) {
  // The header must be exactly 8 bytes and need no stricter alignment, so words_of finds the words
  // at a fixed offset.
  static_assert(sizeof(Block) == HEADER_BYTES && alignof(Block) <= HEADER_BYTES);
  if (words.empty()) return;
  // The count is stored in 32 bits, so longer spans are refused.
  if (words.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("ProgramWords: more than 2^32 - 1 words");
  }
  void* storage = ::operator new(HEADER_BYTES + words.size_bytes());
  // The block starts with one reference, the one this object holds.
  block_ = new (storage) Block{{1}, static_cast<std::uint32_t>(words.size())};
  std::memcpy(static_cast<std::byte*>(storage) + HEADER_BYTES, words.data(), words.size_bytes());
}

ProgramWords::ProgramWords(const ProgramWords& other) noexcept : block_(other.block_) {
  if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
}

ProgramWords::ProgramWords(ProgramWords&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}

ProgramWords& ProgramWords::operator=(const ProgramWords& other) noexcept {
  if (this != &other) {
    // Raising the count before release keeps a block shared by both sides from being freed in
    // between.
    if (other.block_ != nullptr) other.block_->references.fetch_add(1, std::memory_order_relaxed);
    release();
    block_ = other.block_;
  }
  return *this;
}

ProgramWords& ProgramWords::operator=(ProgramWords&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

ProgramWords::~ProgramWords() { release(); }

void ProgramWords::release() noexcept {
  if (block_ == nullptr) return;
  // fetch_sub returns the old count, so 1 means this was the last holder; acq_rel orders the other
  // holders' earlier uses before the free.
  if (block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(static_cast<void*>(block_));
  }
  block_ = nullptr;
}

const std::uint32_t* ProgramWords::words_of(const Block* block) {
  return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const std::byte*>(block) + HEADER_BYTES);
}

const std::uint32_t* ProgramWords::data() const { return block_ == nullptr ? nullptr : words_of(block_); }

std::size_t ProgramWords::size() const { return block_ == nullptr ? 0 : block_->size; }

bool ProgramWords::operator==(const ProgramWords& other) const {
  return shares_words_with(other) || *this == std::span<const std::uint32_t>(other);
}

bool ProgramWords::operator==(std::span<const std::uint32_t> words) const {
  return std::ranges::equal(std::span<const std::uint32_t>(*this), words);
}

std::ostream& operator<<(std::ostream& os, const ProgramWords& words) { return os << debug::HexWords{words}; }

}  // namespace ovu
