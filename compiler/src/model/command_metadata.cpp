#include "ovu/command_metadata.hpp"

#include <algorithm>
#include <stdexcept>

#include "ovu/debug.hpp"

namespace ovu {

CommandMetadata::CommandMetadata(std::initializer_list<std::pair<const std::string, std::string>> entries) {
  for (const auto& [key, value] : entries) emplace(key, value);
}

CommandMetadata::CommandMetadata(const Map& entries) {
  if (entries.empty()) return;
  body_ = std::make_shared<Entries>(entries.begin(), entries.end());
}

const CommandMetadata::Entries& CommandMetadata::entries() const {
  static const Entries none;
  return body_ ? *body_ : none;
}

CommandMetadata::Entries& CommandMetadata::own() {
  if (!body_) {
    body_ = std::make_shared<Entries>();
  } else if (body_.use_count() > 1) {
    body_ = std::make_shared<Entries>(*body_);
  }
  return *body_;
}

std::size_t CommandMetadata::lower_bound(const Entries& entries, std::string_view key) {
  const auto found = std::ranges::lower_bound(entries, key, std::less<>{},
                                              [](const value_type& entry) { return std::string_view(entry.first); });
  return static_cast<std::size_t>(found - entries.begin());
}

CommandMetadata::const_iterator CommandMetadata::find(std::string_view key) const {
  const Entries& all = entries();
  const std::size_t at = lower_bound(all, key);
  return at < all.size() && all[at].first == key ? all.begin() + static_cast<std::ptrdiff_t>(at) : all.end();
}

const std::string& CommandMetadata::at(std::string_view key) const {
  const auto found = find(key);
  if (found == end()) throw std::out_of_range("no metadata entry " + std::string(key));
  return found->second;
}

CommandMetadata::iterator CommandMetadata::begin() { return own().begin(); }

CommandMetadata::iterator CommandMetadata::end() { return own().end(); }

CommandMetadata::iterator CommandMetadata::find(std::string_view key) {
  Entries& all = own();
  const std::size_t at = lower_bound(all, key);
  return at < all.size() && all[at].first == key ? all.begin() + static_cast<std::ptrdiff_t>(at) : all.end();
}

std::pair<CommandMetadata::iterator, bool> CommandMetadata::emplace(std::string key, std::string value) {
  Entries& all = own();
  const std::size_t at = lower_bound(all, key);
  const auto position = all.begin() + static_cast<std::ptrdiff_t>(at);
  if (at < all.size() && all[at].first == key) return {position, false};
  return {all.emplace(position, std::move(key), std::move(value)), true};
}

std::string& CommandMetadata::operator[](std::string_view key) {
  return emplace(std::string(key), std::string()).first->second;
}

bool operator==(const CommandMetadata& left, const CommandMetadata& right) {
  return left.body_ == right.body_ || std::ranges::equal(left.entries(), right.entries());
}

bool operator==(const CommandMetadata& left, const CommandMetadata::Map& right) {
  return std::ranges::equal(left.entries(), right, [](const CommandMetadata::value_type& a, const auto& b) {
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
