/*
 * Times a command stage and, when progress_line_enabled, draws a spinner line on standard error
 * from a background jthread that waits FIRST_DRAW before its first draw, redraws every REDRAW and
 * clears the line on stop only if it drew. cancel stops and joins that thread; finish cancels
 * first, then records one INFO event with the elapsed milliseconds ahead of the caller's counts,
 * at most once per stage.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace ovu::tool {

namespace {

using Clock = std::chrono::steady_clock;

// A quick stage draws nothing: the line would only flicker.
constexpr auto FIRST_DRAW = std::chrono::milliseconds(400);
constexpr auto REDRAW = std::chrono::milliseconds(250);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

bool progress_line_enabled() {
  // A null listener for errors on the tool's target means no log line can interleave with the
  // progress line.
  return isatty(STDERR_FILENO) == 1 && log::listener(log::Level::Error, TOOL_LOG_TARGET) == nullptr;
}

Stage::Stage(std::string_view running, std::string_view done)
    : running_(running), done_(done), start_(Clock::now()) {
  if (!progress_line_enabled()) return;
  painter_ = std::jthread([this](std::stop_token stop) {
    static constexpr std::string_view SPINNER = "|/-\\";
    std::size_t turn = 0;
    bool drawn = false;
    std::unique_lock lock(mutex_);
    // The predicate is never true, so each wait is an interruptible sleep: it ends at the timeout
    // or as soon as stop is requested.
    wake_.wait_for(lock, stop, FIRST_DRAW, [] { return false; });
    while (!stop.stop_requested()) {
      // Written with one call so that the line is never split by another writer's output.
      const std::string line = fmt::format("\r\x1b[Kovu: {} {} {:.1f} s", running_, SPINNER[turn++ % SPINNER.size()],
                                           seconds_since(start_));
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      drawn = true;
      wake_.wait_for(lock, stop, REDRAW, [] { return false; });
    }
    if (drawn) {
      std::fputs("\r\x1b[K", stderr);
      std::fflush(stderr);
    }
  });
}

Stage::~Stage() { cancel(); }

void Stage::cancel() {
  if (painter_.joinable()) {
    painter_.request_stop();
    painter_.join();
  }
}

void Stage::finish(std::vector<log::Field> counts) {
  cancel();
  // A second finish records nothing.
  if (finished_) return;
  finished_ = true;
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  if (log::Subscriber* sink = log::listener(log::Level::Info, TOOL_LOG_TARGET)) {
    std::vector<log::Field> fields;
    fields.reserve(counts.size() + 1);
    fields.push_back(log::field("milliseconds", milliseconds));
    for (log::Field& field : counts) fields.push_back(std::move(field));
    sink->record(log::Event{std::string(TOOL_LOG_TARGET), log::Level::Info, done_, std::move(fields)});
  }
}

}  // namespace ovu::tool
