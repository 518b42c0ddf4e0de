// Import of a schedule JSON document: the inverse of the export. Each record is read field by
// field; the first key that is missing, unknown, of the wrong type or out of range ends the
// import with an error naming its JSON path.
#include <array>
#include <charconv>
#include <functional>
#include <optional>
#include <initializer_list>
#include <limits>
#include <string>
#include <algorithm>

#include <fmt/format.h>

#include "ovu/io/schedule_json.hpp"

namespace ovu::io {

namespace {

using Json = nlohmann::json;

// Values and keys quoted in messages are cut to about this many bytes.
constexpr std::size_t SHOWN_LIMIT = 40;

// The first `limit` bytes of `text`, shortened further so as not to split a UTF-8 character.
std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return std::string(text.substr(0, end));
}

// A key as it appears in a path: cut like a value, so a huge unknown key gives a short message.
std::string cut_key(std::string_view key) {
  return key.size() > SHOWN_LIMIT ? cut_text(key, SHOWN_LIMIT) + "..." : std::string(key);
}

// A position in the document, rendered only when an error needs it:
// "allocations[17].live_until". Each level points at its parent on the caller's stack.
class Path {
 public:
  Path() = default;
  [[nodiscard]] Path key(std::string_view name) const { return Path(this, name, 0); }
  [[nodiscard]] Path index(std::size_t i) const { return Path(this, {}, i); }

  [[nodiscard]] std::string text() const {
    if (parent_ == nullptr) return "document";
    std::string prefix = parent_->parent_ == nullptr ? std::string() : parent_->text();
    if (name_.empty()) return fmt::format("{}[{}]", prefix, index_);
    const std::string name = cut_key(name_);
    return prefix.empty() ? name : fmt::format("{}.{}", prefix, name);
  }

 private:
  Path(const Path* parent, std::string_view name, std::size_t index) : parent_(parent), name_(name), index_(index) {}
  const Path* parent_ = nullptr;
  std::string_view name_;  // empty for a list element
  std::size_t index_ = 0;
};

std::unexpected<CompileError> fail(const Path& path, std::string_view what) {
  return graph_error(fmt::format("{}: {}", path.text(), what));
}

// Appends a compact rendering of `value` to `out`, stopping soon after `out` passes `limit`
// bytes: a long string or a large list is never serialised whole. A signed zero integer can
// only come from the text "-0" (the parser reads other non-negative integers as unsigned), so
// it is shown as written.
void render(const Json& value, std::string& out, std::size_t limit) {
  if (out.size() > limit) return;
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      out += Json(text.substr(0, limit + 1)).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size() && out.size() <= limit; ++i) {
        if (i != 0) out += ',';
        render(value[i], out, limit);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (out.size() > limit) break;
        if (!first) out += ',';
        first = false;
        render(Json(key.substr(0, limit + 1)), out, limit);
        out += ':';
        render(member, out, limit);
      }
      out += '}';
      return;
    }
    case Json::value_t::number_integer:
      out += value.get<std::int64_t>() == 0 ? std::string("-0") : value.dump();
      return;
    default:
      out += value.dump();
      return;
  }
}

// A short rendering of a value for messages: long values are cut, at a character boundary.
std::string shown(const Json& value) {
  std::string text;
  render(value, text, SHOWN_LIMIT);
  if (text.size() > SHOWN_LIMIT) text = cut_text(text, SHOWN_LIMIT) + "...";
  return text;
}

// A text of the document (an enumerated name, a kernel name), quoted and cut like a value.
std::string shown_text(std::string_view text) { return shown(Json(std::string(text.substr(0, SHOWN_LIMIT + 1)))); }

std::unexpected<CompileError> wrong(const Path& path, std::string_view expected, const Json& got) {
  return fail(path, fmt::format("expected {}, got {}", expected, shown(got)));
}

template <class T>
Result<T> read_unsigned(const Json& value, const Path& path) {
  constexpr std::uint64_t MAX = std::numeric_limits<T>::max();
  const std::string expected = fmt::format("an unsigned integer of at most {}", MAX);
  if (!value.is_number_unsigned()) return wrong(path, expected, value);
  const auto number = value.get<std::uint64_t>();
  if (number > MAX) return wrong(path, expected, value);
  return static_cast<T>(number);
}

Result<std::string> read_text(const Json& value, const Path& path) {
  if (!value.is_string()) return wrong(path, "a string", value);
  return value.get<std::string>();
}

Result<std::uint32_t> read_word(const Json& value, const Path& path) {
  constexpr std::string_view EXPECTED = "a 32-bit word as a string \"0x\" and 1 to 8 hexadecimal digits";
  if (!value.is_string()) return wrong(path, EXPECTED, value);
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return wrong(path, EXPECTED, value);
  }
  std::uint32_t word = 0;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data() + 2, last, word, 16);
  if (error != std::errc{} || end != last) return wrong(path, EXPECTED, value);
  return word;
}

// The members of one JSON object that holds a record.
class Object {
 public:
  // Opens a record whose keys must all be among `known`: a misspelt field is reported, never
  // dropped silently.
  static Result<Object> open(const Json& value, const Path& path, std::initializer_list<std::string_view> known) {
    if (!value.is_object()) return wrong(path, "an object", value);
    for (const auto& [key, unused] : value.items()) {
      if (std::ranges::find(known, std::string_view(key)) == known.end()) return fail(path.key(key), "unknown key");
    }
    return Object(value, path);
  }
  // Opens an object whose other keys are allowed (the document: sections this import does not read).
  static Result<Object> open_any(const Json& value, const Path& path) {
    if (!value.is_object()) return wrong(path, "an object", value);
    return Object(value, path);
  }

  [[nodiscard]] const Path& path() const { return path_; }

  [[nodiscard]] bool has(std::string_view key) const { return value_.contains(key); }

  Result<const Json*> member(std::string_view key) const {
    const auto found = value_.find(key);
    if (found == value_.end()) return fail(path_.key(key), "missing");
    return &*found;
  }

 private:
  Object(const Json& value, const Path& path) : value_(value), path_(path) {}
  const Json& value_;
  const Path& path_;
};

// Reads every element of a JSON list with `read(element, path)`.
template <class T, class Read>
Result<std::vector<T>> read_list(const Json& value, const Path& path, Read read) {
  if (!value.is_array()) return wrong(path, "a list", value);
  std::vector<T> list;
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Path element = path.index(i);
    OVU_ASSIGN_OR_RETURN(T item, read(value[i], element));
    list.push_back(std::move(item));
  }
  return list;
}

// Field readers: `field<T>(object, key)` and friends read one member of an open object.
template <class T>
Result<T> unsigned_field(const Object& object, std::string_view key) {
  OVU_ASSIGN_OR_RETURN(const Json* value, object.member(key));
  return read_unsigned<T>(*value, object.path().key(key));
}

Result<std::string> text_field(const Object& object, std::string_view key) {
  OVU_ASSIGN_OR_RETURN(const Json* value, object.member(key));
  return read_text(*value, object.path().key(key));
}

template <class T>
Result<std::vector<T>> unsigned_list_field(const Object& object, std::string_view key) {
  OVU_ASSIGN_OR_RETURN(const Json* value, object.member(key));
  return read_list<T>(*value, object.path().key(key), read_unsigned<T>);
}

Result<TensorId> tensor_field(const Object& object, std::string_view key) {
  OVU_ASSIGN_OR_RETURN(std::uint64_t value, unsigned_field<std::uint64_t>(object, key));
  return TensorId{value};
}

Result<std::vector<TensorId>> tensor_list_field(const Object& object, std::string_view key) {
  OVU_ASSIGN_OR_RETURN(const Json* value, object.member(key));
  return read_list<TensorId>(*value, object.path().key(key), [](const Json& v, const Path& p) -> Result<TensorId> {
    OVU_ASSIGN_OR_RETURN(std::uint64_t id, read_unsigned<std::uint64_t>(v, p));
    return TensorId{id};
  });
}

Result<std::vector<std::uint32_t>> words_field(const Object& object, std::string_view key) {
  OVU_ASSIGN_OR_RETURN(const Json* value, object.member(key));
  return read_list<std::uint32_t>(*value, object.path().key(key), read_word);
}

Result<exchange::Row> read_row(const Json& value, const Path& path) {
  OVU_ASSIGN_OR_RETURN(std::vector<std::uint32_t> words, read_list<std::uint32_t>(value, path, read_word));
  exchange::Row row{};
  if (words.size() != row.size()) {
    return fail(path, fmt::format("a row has {} words, this one {}", row.size(), words.size()));
  }
  std::ranges::copy(words, row.begin());
  return row;
}

Result<std::map<std::string, std::string>> metadata_field(const Object& object, std::string_view key) {
  OVU_ASSIGN_OR_RETURN(const Json* value, object.member(key));
  const Path path = object.path().key(key);
  if (!value->is_object()) return wrong(path, "an object of strings", *value);
  std::map<std::string, std::string> metadata;
  for (const auto& [name, text] : value->items()) {
    OVU_ASSIGN_OR_RETURN(std::string entry, read_text(text, path.key(name)));
    metadata.emplace(name, std::move(entry));
  }
  return metadata;
}

// ---- parsing ----

// The top-level lists read element by element while the text is parsed.
constexpr std::array<std::string_view, 4> STREAMED_SECTIONS = {"phases", "allocations", "lowered_exchange_phases",
                                                               "tile_programs"};

bool streamed_section(std::string_view key) { return std::ranges::find(STREAMED_SECTIONS, key) != STREAMED_SECTIONS.end(); }

// The library's message starts with its own error code in brackets; keep what follows.
std::string_view library_message(std::string_view message) {
  if (const auto close = message.find("] "); message.starts_with("[") && close != std::string_view::npos) {
    message.remove_prefix(close + 2);
  }
  return message;
}

// Builds the document value from the parser's events, like the library's own builder, but
// refuses what the format never holds before it is built: nesting deeper than
// MAX_DOCUMENT_NESTING and a key repeated in one object. Every refusal and every error of the
// parser (syntax, a number out of range) is kept as one message naming the JSON path where it
// happened.
//
// The long lists of a document (its phases, allocations, lowered exchange phases and tile
// programs) are not kept as values: each element goes to `read_element` as soon as it is
// complete and is then dropped, so reading holds the text, the records and one element's value,
// never the value of the whole document.
class DocumentBuilder {
 public:
  // Reads one element of the top-level list under `section`, at `index`.
  using ElementReader = std::function<Status(std::string_view section, std::size_t index, const Json& element)>;

  DocumentBuilder(Json& root, ElementReader read_element) : root_(root), read_element_(std::move(read_element)) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const std::string& /*text*/) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(std::move(value)); }

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Level& level = levels_.back();
    if (level.value->contains(name)) {
      return refuse(fmt::format("{}: duplicate key", path_text(cut_key(name))));
    }
    level.key = std::move(name);
    level.has_key = true;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& token, const nlohmann::detail::exception& e) {
    // 406: a number the parser cannot hold, such as 1e400.
    if (e.id == 406) return refuse(fmt::format("{}: number out of range: {}", path_text(), cut_key(token)));
    return refuse(fmt::format("{}: not JSON: {}", path_text(), library_message(e.what())));
  }

  // Why the parse stopped: the parser's or the builder's message, or the element reader's error.
  [[nodiscard]] CompileError failure() const { return element_failure_ ? *element_failure_ : CompileError::graph(error_); }

 private:
  struct Level {
    Json* value = nullptr;  // an object or a list
    std::string key;        // in an object: the key of the member being read
    bool has_key = false;
  };

  // The place of the next value: the root, the member under the last key, or a new list element.
  Json* slot() {
    if (levels_.empty()) return &root_;
    Level& level = levels_.back();
    if (level.value->is_array()) return &level.value->emplace_back();
    level.has_key = false;
    return &(*level.value)[level.key];
  }

  bool put(Json value) {
    Json* target = slot();
    *target = std::move(value);
    return levels_.size() == 2 ? element_done(*target) : true;
  }

  bool open(Json container) {
    if (levels_.size() >= MAX_DOCUMENT_NESTING) {
      return refuse(fmt::format("{}: nested deeper than {} levels", path_text(), MAX_DOCUMENT_NESTING));
    }
    Json* value = slot();
    *value = std::move(container);
    levels_.push_back(Level{value, {}, false});
    return true;
  }

  bool close() {
    Json* done = levels_.back().value;
    levels_.pop_back();
    return levels_.size() == 2 ? element_done(*done) : true;
  }

  // An element of a top-level list is complete: one of a streamed section goes to the reader.
  bool element_done(Json& element) {
    const Level& root = levels_[0];
    const Level& list = levels_[1];
    if (!root.value->is_object() || !list.value->is_array() || !streamed_section(root.key)) return true;
    Status read;
    try {
      read = read_element_(root.key, list.value->size() - 1, element);
    } catch (const Json::exception& e) {
      // The readers test every type before they convert, so this is a safety net, not a path.
      read = graph_error(fmt::format("document: {}", library_message(e.what())));
    }
    element = nullptr;
    if (!read) {
      element_failure_ = read.error();
      return false;
    }
    return true;
  }

  bool refuse(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // The path of the value being read, as the readers name it ("phases[2].commands[0]"), with
  // `extra` (a key) appended when given.
  [[nodiscard]] std::string path_text(const std::string& extra = {}) const {
    std::string text;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      const Level& level = levels_[i];
      const bool innermost = i + 1 == levels_.size();
      if (level.value->is_array()) {
        // An outer list's element being read is its last one; the innermost list's is the next.
        const std::size_t size = level.value->size();
        text += fmt::format("[{}]", innermost ? size : size - 1);
      } else if (!innermost || level.has_key) {
        text += fmt::format("{}{}", text.empty() ? "" : ".", cut_key(level.key));
      }
    }
    if (!extra.empty()) text += fmt::format("{}{}", text.empty() ? "" : ".", extra);
    return text.empty() ? "document" : text;
  }

  Json& root_;
  ElementReader read_element_;
  std::vector<Level> levels_;
  std::string error_;
  std::optional<CompileError> element_failure_;
};

// ---- schedule records ----

Result<Layout> read_layout(const Json& value, const Path& path) {
  OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path, {"tensor", "tiles", "sharding", "alignment"}));
  Layout layout;
  OVU_ASSIGN_OR_RETURN(layout.tensor, tensor_field(o, "tensor"));
  OVU_ASSIGN_OR_RETURN(layout.tiles, unsigned_list_field<std::uint16_t>(o, "tiles"));
  OVU_ASSIGN_OR_RETURN(const std::string sharding, text_field(o, "sharding"));
  static constexpr std::array<std::pair<std::string_view, Sharding>, 4> SHARDINGS = {
      {{"Replicated", Sharding::Replicated},
       {"Rows", Sharding::Rows},
       {"Columns", Sharding::Columns},
       {"Heads", Sharding::Heads}}};
  const auto found = std::ranges::find(SHARDINGS, std::string_view(sharding), &std::pair<std::string_view, Sharding>::first);
  if (found == SHARDINGS.end()) {
    return fail(path.key("sharding"),
                fmt::format("expected \"Replicated\", \"Rows\", \"Columns\" or \"Heads\", got {}", shown_text(sharding)));
  }
  layout.sharding = found->second;
  OVU_ASSIGN_OR_RETURN(layout.alignment, unsigned_field<std::uint32_t>(o, "alignment"));
  return layout;
}

Result<Transfer> read_transfer(const Json& value, const Path& path) {
  OVU_ASSIGN_OR_RETURN(const Object o,
                       Object::open(value, path, {"source_tile", "destination_tile", "tensor", "bytes"}));
  Transfer t;
  OVU_ASSIGN_OR_RETURN(t.source_tile, unsigned_field<std::uint16_t>(o, "source_tile"));
  OVU_ASSIGN_OR_RETURN(t.destination_tile, unsigned_field<std::uint16_t>(o, "destination_tile"));
  OVU_ASSIGN_OR_RETURN(t.tensor, tensor_field(o, "tensor"));
  OVU_ASSIGN_OR_RETURN(t.bytes, unsigned_field<std::uint32_t>(o, "bytes"));
  return t;
}

Result<SpecializationKey> specialization_field(const Object& object) {
  OVU_ASSIGN_OR_RETURN(const Json* value, object.member("specialization"));
  const Path path = object.path().key("specialization");
  OVU_ASSIGN_OR_RETURN(const Object o,
                       Object::open(*value, path, {"operation", "shape", "worker_count", "role", "alignment"}));
  SpecializationKey k;
  OVU_ASSIGN_OR_RETURN(k.operation, text_field(o, "operation"));
  OVU_ASSIGN_OR_RETURN(k.shape, unsigned_list_field<std::uint64_t>(o, "shape"));
  OVU_ASSIGN_OR_RETURN(k.worker_count, unsigned_field<std::uint8_t>(o, "worker_count"));
  OVU_ASSIGN_OR_RETURN(k.role, text_field(o, "role"));
  OVU_ASSIGN_OR_RETURN(k.alignment, unsigned_field<std::uint32_t>(o, "alignment"));
  return k;
}

Result<KernelCommand> read_command(const Json& value, const Path& path) {
  OVU_ASSIGN_OR_RETURN(
      const Object o,
      Object::open(value, path, {"tile", "output", "inputs", "arguments", "specialization", "metadata"}));
  KernelCommand c;
  OVU_ASSIGN_OR_RETURN(c.tile, unsigned_field<std::uint16_t>(o, "tile"));
  OVU_ASSIGN_OR_RETURN(c.output, tensor_field(o, "output"));
  OVU_ASSIGN_OR_RETURN(c.inputs, tensor_list_field(o, "inputs"));
  OVU_ASSIGN_OR_RETURN(c.arguments, unsigned_list_field<std::uint32_t>(o, "arguments"));
  OVU_ASSIGN_OR_RETURN(c.specialization, specialization_field(o));
  OVU_ASSIGN_OR_RETURN(c.metadata, metadata_field(o, "metadata"));
  return c;
}

// The value of a "kind" (or "type") member, which decides the record's other keys.
Result<std::string> kind_of(const Json& value, const Path& path, std::string_view key) {
  if (!value.is_object()) return wrong(path, "an object", value);
  const auto found = value.find(key);
  if (found == value.end()) return fail(path.key(key), "missing");
  return read_text(*found, path.key(key));
}

Result<Phase> read_phase(const Json& value, const Path& path, std::size_t position) {
  OVU_ASSIGN_OR_RETURN(const std::string kind, kind_of(value, path, "kind"));
  if (kind == "exchange") {
    OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path, {"index", "kind", "transfers"}));
    OVU_ASSIGN_OR_RETURN(const std::uint64_t index, unsigned_field<std::uint64_t>(o, "index"));
    if (index != position) return fail(path.key("index"), fmt::format("is {}, the phase's position is {}", index, position));
    OVU_ASSIGN_OR_RETURN(const Json* transfers, o.member("transfers"));
    Phase::Exchange exchange;
    OVU_ASSIGN_OR_RETURN(exchange.transfers, read_list<Transfer>(*transfers, path.key("transfers"), read_transfer));
    return Phase(std::move(exchange));
  }
  if (kind == "compute") {
    OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path, {"index", "kind", "op", "commands"}));
    OVU_ASSIGN_OR_RETURN(const std::uint64_t index, unsigned_field<std::uint64_t>(o, "index"));
    if (index != position) return fail(path.key("index"), fmt::format("is {}, the phase's position is {}", index, position));
    Phase::Compute compute;
    OVU_ASSIGN_OR_RETURN(compute.op.value, unsigned_field<std::uint64_t>(o, "op"));
    OVU_ASSIGN_OR_RETURN(const Json* commands, o.member("commands"));
    OVU_ASSIGN_OR_RETURN(compute.commands, read_list<KernelCommand>(*commands, path.key("commands"), read_command));
    return Phase(std::move(compute));
  }
  return fail(path.key("kind"), fmt::format("expected \"compute\" or \"exchange\", got {}", shown_text(kind)));
}

Result<AllocationKind> allocation_kind_field(const Object& object) {
  OVU_ASSIGN_OR_RETURN(const Json* value, object.member("kind"));
  const Path path = object.path().key("kind");
  OVU_ASSIGN_OR_RETURN(const std::string type, kind_of(*value, path, "type"));
  if (type == "home") {
    OVU_TRY(Object::open(*value, path, {"type"}));
    return AllocationKind::home();
  }
  if (type == "exchange_staging") {
    OVU_ASSIGN_OR_RETURN(const Object o, Object::open(*value, path, {"type", "phase"}));
    OVU_ASSIGN_OR_RETURN(const std::uint64_t phase, unsigned_field<std::uint64_t>(o, "phase"));
    return AllocationKind::exchange_staging(phase);
  }
  return fail(path.key("type"), fmt::format("expected \"home\" or \"exchange_staging\", got {}", shown_text(type)));
}

Result<Allocation> read_allocation(const Json& value, const Path& path) {
  OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path,
                                                    {"tensor", "tile", "address", "size", "live_from", "live_until",
                                                     "kind", "alias_of"}));
  Allocation a;
  OVU_ASSIGN_OR_RETURN(a.tensor, tensor_field(o, "tensor"));
  OVU_ASSIGN_OR_RETURN(a.tile, unsigned_field<std::uint16_t>(o, "tile"));
  OVU_ASSIGN_OR_RETURN(a.address, unsigned_field<std::uint32_t>(o, "address"));
  OVU_ASSIGN_OR_RETURN(a.size, unsigned_field<std::uint32_t>(o, "size"));
  OVU_ASSIGN_OR_RETURN(a.live_from, unsigned_field<std::uint64_t>(o, "live_from"));
  OVU_ASSIGN_OR_RETURN(const Json* until, o.member("live_until"));
  if (until->is_string() && until->get_ref<const std::string&>() == "resident") {
    a.live_until = RESIDENT;
  } else if (until->is_number_unsigned()) {
    a.live_until = until->get<std::uint64_t>();
  } else {
    return wrong(path.key("live_until"), "an unsigned integer or \"resident\"", *until);
  }
  OVU_ASSIGN_OR_RETURN(a.kind, allocation_kind_field(o));
  if (o.has("alias_of")) {
    OVU_ASSIGN_OR_RETURN(a.alias_of, tensor_field(o, "alias_of"));
  }
  return a;
}

Result<std::map<std::uint16_t, std::uint32_t>> read_peaks(const Json& value, const Path& path) {
  if (!value.is_array()) return wrong(path, "a list", value);
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Path element = path.index(i);
    OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value[i], element, {"tile", "bytes"}));
    OVU_ASSIGN_OR_RETURN(const std::uint16_t tile, unsigned_field<std::uint16_t>(o, "tile"));
    OVU_ASSIGN_OR_RETURN(const std::uint32_t bytes, unsigned_field<std::uint32_t>(o, "bytes"));
    if (!peaks.emplace(tile, bytes).second) {
      return fail(element.key("tile"), fmt::format("tile {} has an earlier entry", tile));
    }
  }
  return peaks;
}

// ---- lowered records ----

Result<ExchangeCost> cost_field(const Object& object) {
  OVU_ASSIGN_OR_RETURN(const Json* value, object.member("cost"));
  const Path path = object.path().key("cost");
  OVU_ASSIGN_OR_RETURN(const Object o, Object::open(*value, path, {"launches", "estimated_cycles", "payload_words"}));
  ExchangeCost cost;
  OVU_ASSIGN_OR_RETURN(cost.launches, unsigned_field<std::uint32_t>(o, "launches"));
  OVU_ASSIGN_OR_RETURN(cost.estimated_cycles, unsigned_field<std::uint64_t>(o, "estimated_cycles"));
  OVU_ASSIGN_OR_RETURN(cost.payload_words, unsigned_field<std::uint64_t>(o, "payload_words"));
  return cost;
}

Result<LoweredExchangeGroup> read_group(const Json& value, const Path& path) {
  OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path,
                                                    {"source_tile", "destination_tiles", "tensor", "bytes",
                                                     "addressing", "sender", "receivers"}));
  LoweredExchangeGroup g;
  OVU_ASSIGN_OR_RETURN(g.source_tile, unsigned_field<std::uint16_t>(o, "source_tile"));
  OVU_ASSIGN_OR_RETURN(g.destination_tiles, unsigned_list_field<std::uint16_t>(o, "destination_tiles"));
  OVU_ASSIGN_OR_RETURN(g.tensor, tensor_field(o, "tensor"));
  OVU_ASSIGN_OR_RETURN(g.bytes, unsigned_field<std::uint32_t>(o, "bytes"));
  OVU_ASSIGN_OR_RETURN(const std::string addressing, text_field(o, "addressing"));
  if (addressing == "absolute") {
    g.addressing = ExchangeAddressing::Absolute;
  } else if (addressing == "relative") {
    g.addressing = ExchangeAddressing::Relative;
  } else {
    return fail(path.key("addressing"), fmt::format("expected \"absolute\" or \"relative\", got {}", shown_text(addressing)));
  }
  OVU_ASSIGN_OR_RETURN(const Json* sender, o.member("sender"));
  OVU_ASSIGN_OR_RETURN(g.sender, read_row(*sender, path.key("sender")));
  OVU_ASSIGN_OR_RETURN(const Json* receivers, o.member("receivers"));
  OVU_ASSIGN_OR_RETURN(g.receivers, read_list<exchange::Row>(*receivers, path.key("receivers"), read_row));
  return g;
}

Result<LoweredExchangeEpoch> read_epoch(const Json& value, const Path& path) {
  OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path, {"groups", "tile_rows", "cost", "slots"}));
  LoweredExchangeEpoch epoch;
  OVU_ASSIGN_OR_RETURN(const Json* groups, o.member("groups"));
  OVU_ASSIGN_OR_RETURN(epoch.groups, read_list<LoweredExchangeGroup>(*groups, path.key("groups"), read_group));
  OVU_ASSIGN_OR_RETURN(const Json* rows, o.member("tile_rows"));
  const Path rows_path = path.key("tile_rows");
  if (!rows->is_array()) return wrong(rows_path, "a list", *rows);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const Path element = rows_path.index(i);
    OVU_ASSIGN_OR_RETURN(const Object row, Object::open((*rows)[i], element, {"tile", "words"}));
    OVU_ASSIGN_OR_RETURN(const std::uint16_t tile, unsigned_field<std::uint16_t>(row, "tile"));
    OVU_ASSIGN_OR_RETURN(std::vector<std::uint32_t> words, words_field(row, "words"));
    if (!epoch.tile_rows.emplace(tile, std::move(words)).second) {
      return fail(element.key("tile"), fmt::format("tile {} has an earlier program", tile));
    }
  }
  OVU_ASSIGN_OR_RETURN(epoch.cost, cost_field(o));
  OVU_ASSIGN_OR_RETURN(epoch.slots, unsigned_field<std::uint32_t>(o, "slots"));
  return epoch;
}

Result<LoweredExchangePhase> read_lowered_phase(const Json& value, const Path& path) {
  OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path, {"phase", "epochs", "cost"}));
  LoweredExchangePhase phase;
  OVU_ASSIGN_OR_RETURN(phase.phase, unsigned_field<std::uint64_t>(o, "phase"));
  OVU_ASSIGN_OR_RETURN(const Json* epochs, o.member("epochs"));
  OVU_ASSIGN_OR_RETURN(phase.epochs, read_list<LoweredExchangeEpoch>(*epochs, path.key("epochs"), read_epoch));
  OVU_ASSIGN_OR_RETURN(phase.cost, cost_field(o));
  return phase;
}

// What a compute step of a tile program says it runs. The step holds only the position of the
// schedule's command, found once the whole document is read (its sections may come in any
// order), and the command must then be what the step says.
struct ClaimedCommand {
  std::size_t program = 0;  // position in "tile_programs"
  std::size_t step = 0;     // position in the program's "steps"
  OpId op;
  KernelCommand command;  // its tile is the program's
};

Result<LoweredTileStep> read_compute_step(const Object& o, const Path& path, ClaimedCommand& claim) {
  LoweredComputeCommand c;
  OVU_ASSIGN_OR_RETURN(c.phase, unsigned_field<std::uint64_t>(o, "phase"));
  OVU_ASSIGN_OR_RETURN(claim.op.value, unsigned_field<std::uint64_t>(o, "op"));
  OVU_ASSIGN_OR_RETURN(const std::string operation, text_field(o, "operation"));
  KernelCommand& command = claim.command;
  OVU_ASSIGN_OR_RETURN(command.output, tensor_field(o, "output"));
  OVU_ASSIGN_OR_RETURN(c.output_address, unsigned_field<std::uint32_t>(o, "output_address"));
  OVU_ASSIGN_OR_RETURN(command.inputs, tensor_list_field(o, "inputs"));
  OVU_ASSIGN_OR_RETURN(c.input_addresses, unsigned_list_field<std::uint32_t>(o, "input_addresses"));
  OVU_ASSIGN_OR_RETURN(command.arguments, unsigned_list_field<std::uint32_t>(o, "arguments"));
  OVU_ASSIGN_OR_RETURN(command.specialization, specialization_field(o));
  OVU_ASSIGN_OR_RETURN(command.metadata, metadata_field(o, "metadata"));
  if (operation != command.specialization.operation) {
    return fail(path.key("operation"), fmt::format("is {}, the specialization's operation is {}", shown_text(operation),
                                                   shown_text(command.specialization.operation)));
  }
  return LoweredTileStep(std::move(c));
}

// One step; a compute step adds what it claims to run to `claims`.
Result<LoweredTileStep> read_step(const Json& value, const Path& path, std::vector<ClaimedCommand>& claims,
                                  ClaimedCommand claim) {
  OVU_ASSIGN_OR_RETURN(const std::string kind, kind_of(value, path, "kind"));
  if (kind == "exchange") {
    OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path, {"kind", "phase", "epoch", "row"}));
    LoweredTileStep::Exchange step;
    OVU_ASSIGN_OR_RETURN(step.phase, unsigned_field<std::uint64_t>(o, "phase"));
    OVU_ASSIGN_OR_RETURN(step.epoch, unsigned_field<std::uint64_t>(o, "epoch"));
    OVU_ASSIGN_OR_RETURN(step.row, words_field(o, "row"));
    return LoweredTileStep(std::move(step));
  }
  if (kind == "idle") {
    OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path, {"kind", "phase", "op"}));
    LoweredTileStep::IdleCompute step;
    OVU_ASSIGN_OR_RETURN(step.phase, unsigned_field<std::uint64_t>(o, "phase"));
    OVU_ASSIGN_OR_RETURN(step.op.value, unsigned_field<std::uint64_t>(o, "op"));
    return LoweredTileStep(step);
  }
  if (kind == "compute") {
    OVU_ASSIGN_OR_RETURN(const Object o,
                         Object::open(value, path,
                                      {"kind", "phase", "op", "operation", "output", "output_address", "inputs",
                                       "input_addresses", "arguments", "specialization", "metadata"}));
    OVU_ASSIGN_OR_RETURN(LoweredTileStep step, read_compute_step(o, path, claim));
    claims.push_back(std::move(claim));
    return step;
  }
  return fail(path.key("kind"), fmt::format("expected \"compute\", \"exchange\" or \"idle\", got {}", shown_text(kind)));
}

Result<LoweredTileProgram> read_program(const Json& value, const Path& path, std::size_t position,
                                        std::vector<ClaimedCommand>& claims) {
  OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path, {"tile", "steps"}));
  LoweredTileProgram program;
  OVU_ASSIGN_OR_RETURN(program.tile, unsigned_field<std::uint16_t>(o, "tile"));
  OVU_ASSIGN_OR_RETURN(const Json* steps, o.member("steps"));
  std::size_t next_step = 0;
  const auto read = [&](const Json& element, const Path& element_path) {
    ClaimedCommand claim;
    claim.program = position;
    claim.step = next_step++;
    claim.command.tile = program.tile;
    return read_step(element, element_path, claims, std::move(claim));
  };
  OVU_ASSIGN_OR_RETURN(program.steps, read_list<LoweredTileStep>(*steps, path.key("steps"), read));
  return program;
}

// Where each tile's commands of one compute phase stand among the phase's commands, in order.
struct CommandsByTile {
  std::vector<std::uint32_t> start;     // per tile, and one past the last
  std::vector<std::uint32_t> position;  // command positions, grouped by tile
};

CommandsByTile group_by_tile(const Phase::Compute& compute, std::uint16_t tile_count) {
  CommandsByTile grouped;
  grouped.start.assign(std::size_t{tile_count} + 1, 0);
  for (const KernelCommand& c : compute.commands) {
    if (c.tile < tile_count) ++grouped.start[c.tile + 1];
  }
  for (std::size_t t = 0; t < tile_count; ++t) grouped.start[t + 1] += grouped.start[t];
  grouped.position.resize(grouped.start.back());
  std::vector<std::uint32_t> next(grouped.start.begin(), grouped.start.end() - 1);
  for (std::size_t i = 0; i < compute.commands.size(); ++i) {
    const std::uint16_t tile = compute.commands[i].tile;
    if (tile < tile_count) grouped.position[next[tile]++] = static_cast<std::uint32_t>(i);
  }
  return grouped;
}

// Gives every compute step the position of the command it runs: a tile's compute steps in a phase
// run its commands there in command order. Fails at the first step naming a phase that is not a
// compute phase, running more commands than its tile has there, or saying it runs something other
// than the command in that place.
// Gives every exchange step whose words equal its epoch's row for its tile (or the idle row) that
// row's words, so an imported plan holds each program once, as a lowered one does. Steps whose
// words differ keep their own, for the verifier to report.
void share_exchange_rows(LoweredPrograms& lowered) {
  std::vector<const LoweredExchangePhase*> by_phase;
  for (const LoweredExchangePhase& phase : lowered.exchange_phases) by_phase.push_back(&phase);
  std::ranges::stable_sort(by_phase, {}, &LoweredExchangePhase::phase);
  for (LoweredTileProgram& program : lowered.tile_programs) {
    for (LoweredTileStep& step : program.steps) {
      const LoweredTileStep::Exchange* exchange = step.exchange();
      if (exchange == nullptr) continue;
      const ProgramWords* shared = &idle_exchange_words();
      const auto phase = std::ranges::lower_bound(by_phase, exchange->phase, {}, &LoweredExchangePhase::phase);
      if (phase != by_phase.end() && (*phase)->phase == exchange->phase && exchange->epoch < (*phase)->epochs.size()) {
        const TileRows& rows = (*phase)->epochs[exchange->epoch].tile_rows;
        if (const auto row = rows.find(program.tile); row != rows.end()) shared = &row->second;
      }
      if (*shared == exchange->row) step = LoweredTileStep::Exchange{exchange->phase, exchange->epoch, *shared};
    }
  }
}

Status match_claimed_commands(const Schedule& schedule, std::vector<ClaimedCommand>& claims,
                              std::vector<LoweredTileProgram>& programs) {
  const Path root;
  const Path list = root.key("tile_programs");
  std::vector<std::optional<CommandsByTile>> grouped(schedule.phases.size());
  std::vector<std::uint32_t> taken(schedule.phases.size(), 0);  // the current program's steps in each phase
  std::size_t program = std::numeric_limits<std::size_t>::max();
  for (ClaimedCommand& claim : claims) {
    if (claim.program != program) {
      program = claim.program;
      std::ranges::fill(taken, 0);
    }
    const Path in_program = list.index(claim.program);
    const Path steps = in_program.key("steps");
    const Path path = steps.index(claim.step);
    LoweredTileStep& step = programs[claim.program].steps[claim.step];
    LoweredComputeCommand lowered = *step.compute();
    const Phase::Compute* compute =
        lowered.phase < schedule.phases.size() ? schedule.phases[lowered.phase].compute() : nullptr;
    if (compute == nullptr) return fail(path.key("phase"), fmt::format("{} is not a compute phase", lowered.phase));
    std::optional<CommandsByTile>& by_tile = grouped[lowered.phase];
    if (!by_tile) by_tile = group_by_tile(*compute, schedule.tile_count);
    const std::uint16_t tile = claim.command.tile;
    const std::uint32_t k = taken[lowered.phase]++;
    const std::uint32_t has = tile < schedule.tile_count ? by_tile->start[tile + 1] - by_tile->start[tile] : 0;
    if (k >= has) {
      return fail(path, fmt::format("is tile {}'s compute step {} in phase {}, which has {} commands on the tile", tile,
                                    k + 1, lowered.phase, has));
    }
    lowered.command = by_tile->position[by_tile->start[tile] + k];
    if (claim.op != compute->op || claim.command != compute->commands[lowered.command]) {
      return fail(path, fmt::format("does not match command {} of phase {}, the tile's command it runs", lowered.command,
                                    lowered.phase));
    }
    step = LoweredTileStep(std::move(lowered));
  }
  return {};
}

// One name list: objects of an id under `id_key` and a "name", each id once.
template <class Id>
Result<std::map<Id, std::string>> read_name_list(const Json& value, const Path& path, std::string_view id_key) {
  if (!value.is_array()) return wrong(path, "a list", value);
  std::map<Id, std::string> names;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Path element = path.index(i);
    OVU_ASSIGN_OR_RETURN(const Object entry, Object::open(value[i], element, {id_key, "name"}));
    OVU_ASSIGN_OR_RETURN(std::uint64_t id, unsigned_field<std::uint64_t>(entry, id_key));
    OVU_ASSIGN_OR_RETURN(std::string name, text_field(entry, "name"));
    if (!names.emplace(Id{id}, std::move(name)).second) {
      return fail(element.key(id_key), fmt::format("{} {} is named twice", id_key, id));
    }
  }
  return names;
}

Result<DocumentNames> read_names(const Json& value, const Path& path) {
  OVU_ASSIGN_OR_RETURN(const Object o, Object::open(value, path, {"tensors", "operations"}));
  DocumentNames names;
  OVU_ASSIGN_OR_RETURN(const Json* tensors, o.member("tensors"));
  OVU_ASSIGN_OR_RETURN(names.tensors, read_name_list<TensorId>(*tensors, path.key("tensors"), "tensor"));
  OVU_ASSIGN_OR_RETURN(const Json* operations, o.member("operations"));
  OVU_ASSIGN_OR_RETURN(names.operations, read_name_list<OpId>(*operations, path.key("operations"), "op"));
  return names;
}

// The records of the streamed sections, read while the text is parsed.
struct Sections {
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::vector<LoweredExchangePhase> exchange_phases;
  std::vector<LoweredTileProgram> tile_programs;
  std::vector<ClaimedCommand> claims;  // what the compute steps run, matched once the schedule is read

  Status read(std::string_view section, std::size_t index, const Json& element) {
    const Path root;
    const Path list = root.key(section);
    const Path path = list.index(index);
    if (section == "phases") {
      OVU_ASSIGN_OR_RETURN(Phase phase, read_phase(element, path, index));
      phases.push_back(std::move(phase));
    } else if (section == "allocations") {
      OVU_ASSIGN_OR_RETURN(Allocation allocation, read_allocation(element, path));
      allocations.push_back(std::move(allocation));
    } else if (section == "lowered_exchange_phases") {
      OVU_ASSIGN_OR_RETURN(LoweredExchangePhase phase, read_lowered_phase(element, path));
      exchange_phases.push_back(std::move(phase));
    } else {
      OVU_ASSIGN_OR_RETURN(LoweredTileProgram program, read_program(element, path, index, claims));
      tile_programs.push_back(std::move(program));
    }
    return {};
  }
};

// A streamed section's records, once the document shows it is a list.
template <class T>
Result<std::vector<T>> section_records(const Object& o, std::string_view key, std::vector<T>& records) {
  OVU_ASSIGN_OR_RETURN(const Json* list, o.member(key));
  if (!list->is_array()) return wrong(o.path().key(key), "a list", *list);
  return std::move(records);
}

Result<ScheduleDocument> read_document(const Json& json, Sections& sections) {
  const Path root;
  OVU_ASSIGN_OR_RETURN(const Object o, Object::open_any(json, root));
  ScheduleDocument document;
  Schedule& s = document.schedule;
  OVU_ASSIGN_OR_RETURN(s.tile_count, unsigned_field<std::uint16_t>(o, "tile_count"));
  OVU_ASSIGN_OR_RETURN(const Json* layouts, o.member("layouts"));
  OVU_ASSIGN_OR_RETURN(s.layouts, read_list<Layout>(*layouts, root.key("layouts"), read_layout));
  OVU_ASSIGN_OR_RETURN(s.phases, section_records(o, "phases", sections.phases));
  OVU_ASSIGN_OR_RETURN(s.allocations, section_records(o, "allocations", sections.allocations));
  OVU_ASSIGN_OR_RETURN(const Json* peaks, o.member("peak_sram"));
  OVU_ASSIGN_OR_RETURN(s.peak_sram, read_peaks(*peaks, root.key("peak_sram")));
  if (o.has("names")) {
    OVU_ASSIGN_OR_RETURN(const Json* names, o.member("names"));
    OVU_ASSIGN_OR_RETURN(document.names, read_names(*names, root.key("names")));
  }

  const bool has_exchanges = o.has("lowered_exchange_phases");
  const bool has_programs = o.has("tile_programs");
  if (has_exchanges != has_programs) {
    return fail(root.key(has_exchanges ? "tile_programs" : "lowered_exchange_phases"),
                fmt::format("missing, though the document has \"{}\"",
                            has_exchanges ? "lowered_exchange_phases" : "tile_programs"));
  }
  if (has_exchanges) {
    LoweredPrograms lowered;
    OVU_ASSIGN_OR_RETURN(lowered.exchange_phases,
                         section_records(o, "lowered_exchange_phases", sections.exchange_phases));
    OVU_ASSIGN_OR_RETURN(lowered.tile_programs, section_records(o, "tile_programs", sections.tile_programs));
    OVU_TRY(match_claimed_commands(s, sections.claims, lowered.tile_programs));
    share_exchange_rows(lowered);
    document.lowered = std::move(lowered);
  }
  return document;
}

}  // namespace

Result<ScheduleDocument> import_schedule_json(std::string_view text) {
  Json json;
  Sections sections;
  DocumentBuilder builder(json, [&](std::string_view section, std::size_t index, const Json& element) {
    return sections.read(section, index, element);
  });
  if (!Json::sax_parse(text, &builder)) return std::unexpected(builder.failure());
  try {
    return read_document(json, sections);
  } catch (const Json::exception& e) {
    // The readers test every type before they convert, so this is a safety net, not a path.
    return graph_error(fmt::format("document: {}", library_message(e.what())));
  }
}

}  // namespace ovu::io
