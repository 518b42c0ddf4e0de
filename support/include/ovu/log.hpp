#pragma once
// Structured event facade. An event has a target (the module), a level, a message
// and named fields. One process-wide subscriber (none by default) decides which
// events it wants; OVU_EVENT asks it first, so fields are not even formatted when
// nobody listens.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ovu::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Event {
  std::string target;
  Level level = Level::Info;
  std::string message;
  std::vector<Field> fields;

  // The value of the named field, or empty text when the event has no such field.
  [[nodiscard]] std::string field(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return {};
  }
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void record(Event event) = 0;
};

namespace detail {
inline std::atomic<Subscriber*>& subscriber_slot() {
  static std::atomic<Subscriber*> slot{nullptr};
  return slot;
}
}  // namespace detail

// Installs `subscriber` (nullptr removes it) and returns the previous one.
inline Subscriber* set_subscriber(Subscriber* subscriber) {
  return detail::subscriber_slot().exchange(subscriber);
}

inline Subscriber* subscriber() { return detail::subscriber_slot().load(std::memory_order_acquire); }

inline Subscriber* listener(Level level, std::string_view target) {
  Subscriber* current = subscriber();
  return current != nullptr && current->enabled(level, target) ? current : nullptr;
}

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

// Installs a subscriber for the lifetime of this object and restores the previous one.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(Subscriber& subscriber) : previous_(set_subscriber(&subscriber)) {}
  ~ScopedSubscriber() { set_subscriber(previous_); }
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  Subscriber* previous_;
};

// Keeps every event at or above `minimum`, for tests.
class CapturingSubscriber final : public Subscriber {
 public:
  explicit CapturingSubscriber(Level minimum = Level::Trace) : minimum_(minimum) {}
  [[nodiscard]] bool enabled(Level level, std::string_view) const override { return level >= minimum_; }
  void record(Event event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  [[nodiscard]] std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events with this message, in emission order.
  [[nodiscard]] std::vector<Event> events_named(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> found;
    for (const auto& event : events_) {
      if (event.message == message) found.push_back(event);
    }
    return found;
  }

 private:
  Level minimum_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Prints one line per event: `LEVEL target: message name=value ...`.
class PrintingSubscriber final : public Subscriber {
 public:
  PrintingSubscriber(std::ostream& out, Level minimum) : out_(out), minimum_(minimum) {}
  [[nodiscard]] bool enabled(Level level, std::string_view) const override { return level >= minimum_; }
  void record(Event event) override {
    std::lock_guard lock(mutex_);
    out_ << level_name(event.level) << ' ' << event.target << ": " << event.message;
    for (const auto& f : event.fields) out_ << ' ' << f.name << '=' << f.value;
    out_ << '\n';
  }

 private:
  std::ostream& out_;
  Level minimum_;
  std::mutex mutex_;
};

}  // namespace ovu::log

// OVU_EVENT(level, target, message, ovu::log::field("name", value)...)
#define OVU_EVENT(level, target, message, ...)                                              \
  do {                                                                                      \
    if (::ovu::log::Subscriber* ovu_log_sink_ = ::ovu::log::listener((level), (target))) { \
      ovu_log_sink_->record(::ovu::log::Event{std::string(target), (level), std::string(message), \
                                              std::vector<::ovu::log::Field>{__VA_ARGS__}});       \
    }                                                                                       \
  } while (false)
