#pragma once
// Free-text notes of a kernel command (label, block coordinates, ...): text keys to text values,
// ordered by key, each key at most once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovu {

// Behaves as a `std::map<std::string, std::string>` for everything commands do with their notes
// (iteration in key order, lookup, insertion, comparison, printing), with entries read as pairs of
// string views. Lowering copies every command's notes into its lowered form and whole-card plans
// hold hundreds of thousands of commands, so the notes are kept small and shared: a copy is one
// block of memory holding a reference count, a sorted array of entries and the text of all keys
// and values, and copies share that block (a copy costs a reference count; the first change
// through a shared copy gives that copy its own block). A pair of strings per entry cost about
// 1 KB for a GEMM command's ten notes, most of the planned schedule; a block costs about 300 bytes.
class CommandMetadata {
 public:
  using Map = std::map<std::string, std::string>;
  using value_type = std::pair<std::string_view, std::string_view>;

 private:
  // One entry: where its key and its value start in the body's text. Each string there is its
  // length (one byte below 254, else the byte 255 and four bytes) followed by its bytes, or, for a
  // key of KNOWN_KEYS, the byte 254 and its position in that list.
  struct Entry {
    std::uint32_t key = 0;
    std::uint32_t value = 0;
  };
  // The header of one block; `capacity` entries follow it, then `text_capacity` bytes of text.
  struct Body {
    std::atomic<std::uint32_t> references{1};
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
    std::uint32_t text_size = 0;  // a replaced value leaves its old bytes
    std::uint32_t text_capacity = 0;

    [[nodiscard]] Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
    [[nodiscard]] const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
    [[nodiscard]] char* text() { return reinterpret_cast<char*>(entries() + capacity); }
    [[nodiscard]] const char* text() const { return reinterpret_cast<const char*>(entries() + capacity); }
    [[nodiscard]] std::string_view string_at(std::uint32_t offset) const {
      const char* at = text() + offset;
      const auto short_size = static_cast<unsigned char>(*at);
      if (short_size < KNOWN_KEY) return {at + 1, short_size};
      if (short_size == KNOWN_KEY) return KNOWN_KEYS[static_cast<unsigned char>(at[1])];
      std::uint32_t size = 0;
      std::memcpy(&size, at + 1, sizeof size);
      return {at + 1 + sizeof size, size};
    }
    [[nodiscard]] std::string_view key(std::size_t index) const { return string_at(entries()[index].key); }
    [[nodiscard]] std::string_view value(std::size_t index) const { return string_at(entries()[index].value); }
  };
  static constexpr unsigned char KNOWN_KEY = 254;
  static constexpr unsigned char LONG_STRING = 255;
  // Keys the planners give nearly every command, stored as two bytes instead of their text: in a
  // whole-card plan they were a third of the notes' memory. Any other key is stored as it is.
  static constexpr std::string_view KNOWN_KEYS[] = {
      "axis",        "batch",           "block_dimension", "bytes",           "causal",        "column_start",
      "columns",     "head",            "head_dimension",  "inner_block",     "inner_block_dimension",
      "key_row_start", "key_rows",      "label",           "layer",           "output_block_column",
      "output_block_row", "output_bytes", "query_row_start", "query_rows",    "row_start",     "rows",
      "sequence_length", "wave"};
  static_assert(std::size(KNOWN_KEYS) <= 256, "a known key's position is one byte");

 public:
  // Iterates the entries in key order, giving (key, value) views that stay valid until the next change.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CommandMetadata::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    // What `->` gives: the entry held by value.
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    value_type operator*() const { return {body_->key(index_), body_->value(index_)}; }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class CommandMetadata;
    const_iterator(const Body* body, std::size_t index) : body_(body), index_(index) {}
    const Body* body_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  CommandMetadata() = default;
  // Like a map built from the list: of repeated keys, the first wins.
  CommandMetadata(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  CommandMetadata(const Map& entries);  // NOLINT(google-explicit-constructor): a map is metadata
  CommandMetadata(const CommandMetadata& other) noexcept : body_(other.body_) {
    if (body_ != nullptr) body_->references.fetch_add(1, std::memory_order_relaxed);
  }
  CommandMetadata(CommandMetadata&& other) noexcept : body_(std::exchange(other.body_, nullptr)) {}
  CommandMetadata& operator=(const CommandMetadata& other) noexcept {
    CommandMetadata copy(other);
    std::swap(body_, copy.body_);
    return *this;
  }
  CommandMetadata& operator=(CommandMetadata&& other) noexcept {
    CommandMetadata taken(std::move(other));
    std::swap(body_, taken.body_);
    return *this;
  }
  ~CommandMetadata() { release(body_); }

  [[nodiscard]] const_iterator begin() const { return {body_, 0}; }
  [[nodiscard]] const_iterator end() const { return {body_, size()}; }
  [[nodiscard]] std::size_t size() const { return body_ != nullptr ? body_->count : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }

  // The entry of `key`, or end().
  [[nodiscard]] const_iterator find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of `key`; throws std::out_of_range when there is none, as a map does.
  [[nodiscard]] std::string_view at(std::string_view key) const;

  // Changes: these give this copy its own body first when it is shared, and end the validity of
  // views and iterators taken before.
  // Room for `count` entries and `text_bytes` bytes of keys and values, for a producer that knows
  // how much it will add.
  void reserve(std::size_t count, std::size_t text_bytes = 0);
  // Inserts (key, value) unless the key is present; true when inserted.
  std::pair<const_iterator, bool> emplace(std::string_view key, std::string_view value);
  // Sets the value of `key`, inserting the entry when absent.
  void set(std::string_view key, std::string_view value);

  [[nodiscard]] Map to_map() const;

  friend bool operator==(const CommandMetadata& left, const CommandMetadata& right);
  friend bool operator==(const CommandMetadata& left, const Map& right);

 private:
  // A new unshared block with room for `capacity` entries and `text_capacity` bytes, holding a
  // copy of `from`'s entries and text when given.
  static Body* allocate(std::size_t capacity, std::size_t text_capacity, const Body* from);
  static void release(Body* body) noexcept;
  // This copy's body, unshared, with room for `more_entries` entries and `more_text` bytes more.
  Body& own(std::size_t more_entries, std::size_t more_text);
  // The first entry whose key is not less than `key`.
  [[nodiscard]] static std::size_t lower_bound(const Body& body, std::string_view key);
  // Appends `text`, which must not lie in the body's own text, and returns its offset; the room
  // is there already (`own`).
  static std::uint32_t append_text(Body& body, std::string_view text);
  // The same for a key, stored as two bytes when it is a known one.
  static std::uint32_t append_key(Body& body, std::string_view key);
  // The position of `key` in KNOWN_KEYS, or -1.
  [[nodiscard]] static int known_key(std::string_view key);
  // The bytes `text` takes in a body as a value: its length, then itself.
  [[nodiscard]] static std::size_t stored_size(std::string_view text) {
    return text.size() + (text.size() < KNOWN_KEY ? 1 : 1 + sizeof(std::uint32_t));
  }
  // The bytes `key` takes in a body.
  [[nodiscard]] static std::size_t stored_key_size(std::string_view key) {
    return known_key(key) >= 0 ? 2 : stored_size(key);
  }

  Body* body_ = nullptr;  // null when empty
};

// `{"key": "value", ...}`, the form maps print in.
std::ostream& operator<<(std::ostream& os, const CommandMetadata& value);

}  // namespace ovu
