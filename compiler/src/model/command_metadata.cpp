#include "ovu/command_metadata.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "ovu/debug.hpp"

namespace ovu {

CommandMetadata::CommandMetadata(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  if (entries.size() == 0) return;
  std::size_t text_bytes = 0;
  for (const auto& [key, value] : entries) text_bytes += key.size() + value.size();
  reserve(entries.size(), text_bytes);
  for (const auto& [key, value] : entries) emplace(key, value);
}

CommandMetadata::CommandMetadata(const Map& entries) {
  if (entries.empty()) return;
  std::size_t text_bytes = 0;
  for (const auto& [key, value] : entries) text_bytes += key.size() + value.size();
  reserve(entries.size(), text_bytes);
  // The map is already in key order: every entry goes to the end.
  Body& body = *body_;
  for (const auto& [key, value] : entries) {
    const std::uint32_t key_at = append_text(body, key);
    const std::uint32_t value_at = append_text(body, value);
    body.entries.push_back(Entry{key_at, static_cast<std::uint32_t>(key.size()), value_at,
                                 static_cast<std::uint32_t>(value.size())});
  }
}

CommandMetadata::Body& CommandMetadata::own() {
  if (!body_) {
    body_ = std::make_shared<Body>();
  } else if (body_.use_count() > 1) {
    body_ = std::make_shared<Body>(*body_);
  }
  return *body_;
}

void CommandMetadata::reserve(std::size_t count, std::size_t text_bytes) {
  Body& body = own();
  body.entries.reserve(count);
  body.text.reserve(text_bytes);
}

std::size_t CommandMetadata::lower_bound(const Body& body, std::string_view key) {
  const auto found = std::ranges::lower_bound(body.entries, key, std::less<>{},
                                              [&](const Entry& entry) { return body.key(entry); });
  return static_cast<std::size_t>(found - body.entries.begin());
}

std::uint32_t CommandMetadata::append_text(Body& body, std::string_view text) {
  const std::size_t offset = body.text.size();
  // Offsets are 32 bits: notes are short, and a document with 4 GiB of them is refused as memory
  // would be.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - offset) throw std::length_error("command metadata text");
  const char* start = body.text.data();
  if (text.data() >= start && text.data() < start + offset) {
    // A view of this text: appending may move the text, so append by position.
    const auto at = static_cast<std::size_t>(text.data() - start);
    body.text.append(body.text, at, text.size());
  } else {
    body.text.append(text);
  }
  return static_cast<std::uint32_t>(offset);
}

CommandMetadata::const_iterator CommandMetadata::find(std::string_view key) const {
  if (!body_) return end();
  const std::size_t at = lower_bound(*body_, key);
  return at < body_->entries.size() && body_->key(body_->entries[at]) == key ? const_iterator(body_.get(), at) : end();
}

std::string_view CommandMetadata::at(std::string_view key) const {
  const auto found = find(key);
  if (found == end()) throw std::out_of_range("no metadata entry " + std::string(key));
  return found->second;
}

std::pair<CommandMetadata::const_iterator, bool> CommandMetadata::emplace(std::string_view key,
                                                                           std::string_view value) {
  Body& body = own();
  const std::size_t at = lower_bound(body, key);
  if (at < body.entries.size() && body.key(body.entries[at]) == key) return {const_iterator(&body, at), false};
  const std::uint32_t key_at = append_text(body, key);
  const std::uint32_t value_at = append_text(body, value);
  body.entries.insert(body.entries.begin() + static_cast<std::ptrdiff_t>(at),
                      Entry{key_at, static_cast<std::uint32_t>(key.size()), value_at,
                            static_cast<std::uint32_t>(value.size())});
  return {const_iterator(&body, at), true};
}

void CommandMetadata::set(std::string_view key, std::string_view value) {
  Body& body = own();
  const std::size_t at = lower_bound(body, key);
  if (at < body.entries.size() && body.key(body.entries[at]) == key) {
    const std::uint32_t value_at = append_text(body, value);
    body.entries[at].value = value_at;
    body.entries[at].value_size = static_cast<std::uint32_t>(value.size());
    return;
  }
  emplace(key, value);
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
