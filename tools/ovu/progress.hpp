#pragma once
// Stages of a command (plan, lower exchanges, lower tile programs, verify, write, simulate): each
// reports one INFO log event with its duration and counts when it finishes, and while it runs a
// line on standard error shows what the program is doing and for how long, when standard error
// is a terminal and no log events are printed there. Nothing reaches standard output.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ovu/log.hpp"

namespace ovu::tool {

// The log target of the command-line program's own events.
inline constexpr std::string_view TOOL_LOG_TARGET = "ovu";

class Stage {
 public:
  // `running` names the stage while it runs ("lowering exchanges"), `done` in its event ("lowered exchanges").
  Stage(std::string_view running, std::string_view done);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Ends the stage: clears the progress line and emits the event with `milliseconds` and `counts`.
  // A stage that fails is left without calling it: the error message says what happened.
  void finish(std::vector<log::Field> counts = {});
  // Clears the progress line without an event, before an error is printed.
  void cancel();

 private:

  std::string running_;
  std::string done_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread painter_;
  bool finished_ = false;
};

// Whether the progress line is drawn: standard error is a terminal and nobody prints log events.
[[nodiscard]] bool progress_line_enabled();

}  // namespace ovu::tool
