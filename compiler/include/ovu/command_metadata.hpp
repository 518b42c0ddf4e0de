#pragma once
// Free-text notes of a kernel command (label, block coordinates, ...): text keys to text values,
// ordered by key, each key at most once.
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovu {

// Behaves as a `std::map<std::string, std::string>` for everything commands do with their notes
// (iteration in key order, lookup, insertion, comparison, printing), but its entries live in one
// sorted array that copies share. Lowering copies every command's notes into its lowered form
// and whole-card plans hold hundreds of thousands of commands: a copy costs a reference count,
// and the first change through a shared copy gives that copy its own entries.
class CommandMetadata {
 public:
  using Map = std::map<std::string, std::string>;
  using value_type = std::pair<std::string, std::string>;
  using Entries = std::vector<value_type>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;

  CommandMetadata() = default;
  // Like a map built from the list: of repeated keys, the first wins.
  CommandMetadata(std::initializer_list<std::pair<const std::string, std::string>> entries);
  CommandMetadata(const Map& entries);  // NOLINT(google-explicit-constructor): a map is metadata

  [[nodiscard]] const_iterator begin() const { return entries().begin(); }
  [[nodiscard]] const_iterator end() const { return entries().end(); }
  [[nodiscard]] std::size_t size() const { return body_ ? body_->size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }

  // The entry of `key`, or end().
  [[nodiscard]] const_iterator find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of `key`; throws std::out_of_range when there is none, as a map does.
  [[nodiscard]] const std::string& at(std::string_view key) const;

  // Mutable access: these give this copy its own entries first when they are shared. The
  // iterators stay valid until the next insertion.
  [[nodiscard]] iterator begin();
  [[nodiscard]] iterator end();
  [[nodiscard]] iterator find(std::string_view key);
  // Inserts (key, value) unless the key is present; true when inserted.
  std::pair<iterator, bool> emplace(std::string key, std::string value);
  // The value of `key`, inserted empty when absent.
  std::string& operator[](std::string_view key);

  [[nodiscard]] Map to_map() const { return Map(begin(), end()); }

  friend bool operator==(const CommandMetadata& left, const CommandMetadata& right);
  friend bool operator==(const CommandMetadata& left, const Map& right);

 private:
  [[nodiscard]] const Entries& entries() const;
  // This copy's entries, made unshared.
  Entries& own();
  // The first entry whose key is not less than `key`.
  [[nodiscard]] static std::size_t lower_bound(const Entries& entries, std::string_view key);

  std::shared_ptr<Entries> body_;  // null when empty
};

// `{"key": "value", ...}`, the form maps print in.
std::ostream& operator<<(std::ostream& os, const CommandMetadata& value);

}  // namespace ovu
