#include "ovu/command_metadata.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovu/debug.hpp"

namespace ovu {

namespace {

// Refuses sizes past 32-bit offsets: notes are short, and a document with 4 GiB of them is
// refused as memory would be.
std::uint32_t narrow(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("command metadata text");
  return static_cast<std::uint32_t>(bytes);
}

// Key order, deciding on the first byte where it differs: most keys of one command start
// differently, and this spares a call to compare the whole text.
bool key_less(std::string_view left, std::string_view right) {
  if (!left.empty() && !right.empty() && left.front() != right.front()) {
    return static_cast<unsigned char>(left.front()) < static_cast<unsigned char>(right.front());
  }
  return left < right;
}

}  // namespace

CommandMetadata::CommandMetadata(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  if (entries.size() == 0) return;
  // In key order, the first of equal keys first (an insertion sort: lists are short, and it
  // needs no memory beyond the order itself); then every entry goes to the end, a repeated key
  // skipped.
  using Pair = std::pair<std::string_view, std::string_view>;
  std::array<const Pair*, 16> few{};  // most commands have fewer notes: no heap for the order
  std::vector<const Pair*> many;
  if (entries.size() > few.size()) many.resize(entries.size());
  const std::span<const Pair*> sorted =
      many.empty() ? std::span<const Pair*>(few).first(entries.size()) : std::span<const Pair*>(many);
  std::size_t placed = 0;
  std::size_t text_bytes = 0;
  for (const Pair& entry : entries) {
    text_bytes += stored_key_size(entry.first) + stored_size(entry.second);
    std::size_t at = placed++;
    for (; at > 0 && key_less(entry.first, sorted[at - 1]->first); --at) sorted[at] = sorted[at - 1];
    sorted[at] = &entry;
  }
  body_ = allocate(entries.size(), text_bytes, nullptr);
  Body& body = *body_;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& [key, value] = *sorted[i];
    if (i > 0 && key == sorted[i - 1]->first) continue;
    const std::uint32_t key_at = append_key(body, key);
    body.entries()[body.count++] = Entry{key_at, append_text(body, value)};
  }
}

CommandMetadata::CommandMetadata(const Map& entries) {
  if (entries.empty()) return;
  std::size_t text_bytes = 0;
  for (const auto& [key, value] : entries) text_bytes += stored_key_size(key) + stored_size(value);
  body_ = allocate(entries.size(), text_bytes, nullptr);
  // The map is already in key order: every entry goes to the end.
  Body& body = *body_;
  for (const auto& [key, value] : entries) {
    const std::uint32_t key_at = append_key(body, key);
    body.entries()[body.count++] = Entry{key_at, append_text(body, value)};
  }
}

CommandMetadata::Body* CommandMetadata::allocate(std::size_t capacity, std::size_t text_capacity, const Body* from) {
  const std::uint32_t entries = narrow(capacity);
  const std::uint32_t text = narrow(text_capacity);
  void* block = ::operator new(sizeof(Body) + sizeof(Entry) * entries + text);
  auto* body = new (block) Body{};
  body->capacity = entries;
  body->text_capacity = text;
  if (from != nullptr) {
    body->count = from->count;
    body->text_size = from->text_size;
    std::memcpy(body->entries(), from->entries(), sizeof(Entry) * from->count);
    std::memcpy(body->text(), from->text(), from->text_size);
  }
  return body;
}

void CommandMetadata::release(Body* body) noexcept {
  if (body == nullptr || body->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  body->~Body();
  ::operator delete(body);
}

CommandMetadata::Body& CommandMetadata::own(std::size_t more_entries, std::size_t more_text) {
  if (body_ == nullptr) {
    body_ = allocate(more_entries, more_text, nullptr);
    return *body_;
  }
  const bool shared = body_->references.load(std::memory_order_acquire) > 1;
  const bool fits = body_->capacity - body_->count >= more_entries && body_->text_capacity - body_->text_size >= more_text;
  if (!shared && fits) return *body_;
  // Grows geometrically, so that inserting entry by entry stays linear.
  const std::size_t entries = body_->count + std::max<std::size_t>(more_entries, fits ? 0 : body_->count / 2);
  const std::size_t text = std::size_t{body_->text_size} + std::max<std::size_t>(more_text, fits ? 0 : body_->text_size / 2);
  Body* copy = allocate(entries, text, body_);
  release(body_);
  body_ = copy;
  return *body_;
}

void CommandMetadata::reserve(std::size_t count, std::size_t text_bytes) {
  const std::size_t entries = size();
  const std::size_t text = body_ != nullptr ? body_->text_size : 0;
  // Each key and value takes a length byte too.
  const std::size_t stored = text_bytes + 2 * count;
  own(count > entries ? count - entries : 0, stored > text ? stored - text : 0);
}

std::size_t CommandMetadata::lower_bound(const Body& body, std::string_view key) {
  std::size_t low = 0;
  std::size_t high = body.count;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (body.key(middle) < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::uint32_t CommandMetadata::append_text(Body& body, std::string_view text) {
  const std::uint32_t offset = body.text_size;
  char* at = body.text() + offset;
  if (text.size() < KNOWN_KEY) {
    *at++ = static_cast<char>(text.size());
  } else {
    *at++ = static_cast<char>(LONG_STRING);
    const std::uint32_t size = narrow(text.size());
    std::memcpy(at, &size, sizeof size);
    at += sizeof size;
  }
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  body.text_size = narrow(offset + stored_size(text));
  return offset;
}

int CommandMetadata::known_key(std::string_view key) {
  // The known keys' positions by length, so that a lookup compares text with at most a few of
  // them: it runs for every key of every command a planner writes.
  constexpr std::size_t MAX_SIZE = 24;
  constexpr std::size_t PER_SIZE = 4;
  using BySize = std::array<std::array<std::int8_t, PER_SIZE>, MAX_SIZE + 1>;
  static constexpr BySize BY_SIZE = [] {
    BySize table{};
    for (auto& row : table) row.fill(-1);
    for (std::size_t i = 0; i < std::size(KNOWN_KEYS); ++i) {
      if (KNOWN_KEYS[i].size() > MAX_SIZE) throw "a known key is longer than MAX_SIZE";
      auto& row = table[KNOWN_KEYS[i].size()];
      const auto free = std::ranges::find(row, std::int8_t{-1});
      if (free == row.end()) throw "more than PER_SIZE known keys of one length";
      *free = static_cast<std::int8_t>(i);
    }
    return table;
  }();
  if (key.size() > MAX_SIZE) return -1;
  for (const std::int8_t position : BY_SIZE[key.size()]) {
    if (position < 0) break;
    if (std::memcmp(KNOWN_KEYS[position].data(), key.data(), key.size()) == 0) return position;
  }
  return -1;
}

std::uint32_t CommandMetadata::append_key(Body& body, std::string_view key) {
  const int known = known_key(key);
  if (known < 0) return append_text(body, key);
  const std::uint32_t offset = body.text_size;
  body.text()[offset] = static_cast<char>(KNOWN_KEY);
  body.text()[offset + 1] = static_cast<char>(known);
  body.text_size = offset + 2;
  return offset;
}

CommandMetadata::const_iterator CommandMetadata::find(std::string_view key) const {
  if (body_ == nullptr) return end();
  const std::size_t at = lower_bound(*body_, key);
  return at < body_->count && body_->key(at) == key ? const_iterator(body_, at) : end();
}

std::string_view CommandMetadata::at(std::string_view key) const {
  const auto found = find(key);
  if (found == end()) throw std::out_of_range("no metadata entry " + std::string(key));
  return found->second;
}

namespace {

// Whether `text` lies in the bytes of [start, start + size).
bool lies_in(std::string_view text, const char* start, std::size_t size) {
  const auto at = reinterpret_cast<std::uintptr_t>(text.data());
  const auto from = reinterpret_cast<std::uintptr_t>(start);
  return !text.empty() && at >= from && at < from + size;
}

}  // namespace

std::pair<CommandMetadata::const_iterator, bool> CommandMetadata::emplace(std::string_view key,
                                                                           std::string_view value) {
  if (body_ != nullptr && (lies_in(key, body_->text(), body_->text_size) ||
                           lies_in(value, body_->text(), body_->text_size))) {
    // Views of this copy's own text: the block may move, so insert copies.
    return emplace(std::string(key), std::string(value));
  }
  // Entries given in key order, the usual case, go to the end without a search. A copy made by
  // `own` keeps the entries' order, so the place found before it holds after it.
  const std::size_t count = size();
  const bool last = count == 0 || body_->key(count - 1) < key;
  const std::size_t at = last ? count : lower_bound(*body_, key);
  if (at < count && body_->key(at) == key) return {const_iterator(body_, at), false};
  Body& body = own(1, stored_key_size(key) + stored_size(value));
  const std::uint32_t key_at = append_key(body, key);
  const std::uint32_t value_at = append_text(body, value);
  Entry* entries = body.entries();
  std::memmove(entries + at + 1, entries + at, sizeof(Entry) * (body.count - at));
  entries[at] = Entry{key_at, value_at};
  ++body.count;
  return {const_iterator(&body, at), true};
}

void CommandMetadata::set(std::string_view key, std::string_view value) {
  if (body_ != nullptr && (lies_in(key, body_->text(), body_->text_size) ||
                           lies_in(value, body_->text(), body_->text_size))) {
    set(std::string(key), std::string(value));
    return;
  }
  const auto found = find(key);
  if (found == end()) {
    emplace(key, value);
    return;
  }
  const std::size_t at = found.index_;  // `own` keeps the entries' order
  Body& body = own(0, stored_size(value));
  body.entries()[at].value = append_text(body, value);
}

CommandMetadata::Map CommandMetadata::to_map() const {
  Map map;
  for (const auto& [key, value] : *this) map.emplace_hint(map.end(), key, value);
  return map;
}

bool operator==(const CommandMetadata& left, const CommandMetadata& right) {
  return left.body_ == right.body_ || std::ranges::equal(left, right);
}

bool operator==(const CommandMetadata& left, const CommandMetadata::Map& right) {
  return std::ranges::equal(left, right, [](const CommandMetadata::value_type& a, const auto& b) {
    return a.first == b.first && a.second == b.second;
  });
}

std::ostream& operator<<(std::ostream& os, const CommandMetadata& value) {
  os << '{';
  bool first = true;
  for (const auto& [key, entry] : value) {
    if (!first) os << ", ";
    first = false;
    debug::write_text(os, key);
    os << ": ";
    debug::write_text(os, entry);
  }
  return os << '}';
}

}  // namespace ovu
