#pragma once
// Free-text notes of a kernel command (label, block coordinates, ...): text keys to text values,
// ordered by key, each key at most once.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovu {

// Behaves as a `std::map<std::string, std::string>` for everything commands do with their notes
// (iteration in key order, lookup, insertion, comparison, printing), with entries read as pairs of
// string views. Lowering copies every command's notes into its lowered form and whole-card plans
// hold hundreds of thousands of commands, so the notes are kept small and shared: all keys and
// values of one copy lie in one text buffer, indexed by a sorted array of offsets, and copies share
// that body (a copy costs a reference count; the first change through a shared copy gives that copy
// its own body). A pair of strings per entry cost about 1 KB for a GEMM command's ten notes, most
// of the planned schedule.
class CommandMetadata {
 public:
  using Map = std::map<std::string, std::string>;
  using value_type = std::pair<std::string_view, std::string_view>;

 private:
  // One entry: its key and value as offsets into the body's text.
  struct Entry {
    std::uint32_t key = 0;
    std::uint32_t key_size = 0;
    std::uint32_t value = 0;
    std::uint32_t value_size = 0;
  };
  struct Body {
    std::vector<Entry> entries;  // sorted by key
    std::string text;            // keys and values back to back; a replaced value leaves its old bytes
    [[nodiscard]] std::string_view key(const Entry& entry) const { return {text.data() + entry.key, entry.key_size}; }
    [[nodiscard]] std::string_view value(const Entry& entry) const {
      return {text.data() + entry.value, entry.value_size};
    }
  };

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
    value_type operator*() const { return {body_->key(body_->entries[index_]), body_->value(body_->entries[index_])}; }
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

  [[nodiscard]] const_iterator begin() const { return {body_.get(), 0}; }
  [[nodiscard]] const_iterator end() const { return {body_.get(), size()}; }
  [[nodiscard]] std::size_t size() const { return body_ ? body_->entries.size() : 0; }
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
  // This copy's body, made unshared.
  Body& own();
  // The first entry whose key is not less than `key`.
  [[nodiscard]] static std::size_t lower_bound(const Body& body, std::string_view key);
  // Appends `text` (which may lie in the body's own text) and returns its offset.
  static std::uint32_t append_text(Body& body, std::string_view text);

  std::shared_ptr<Body> body_;  // null when empty
};

// `{"key": "value", ...}`, the form maps print in.
std::ostream& operator<<(std::ostream& os, const CommandMetadata& value);

}  // namespace ovu
