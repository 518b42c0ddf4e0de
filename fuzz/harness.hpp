#pragma once
// A small harness for the seeded structured fuzz drivers: each driver draws one structured,
// often hostile, input per iteration from a generator seeded with (seed, iteration), runs the
// public operations on it and checks what must hold whatever the input: no crash, no sanitizer
// report, an error value instead of an abort, unchanged caller data after a failure, equal
// output for equal input. A failed check prints how to replay the iteration and aborts.
//
//   ovu-fuzz-<driver> [--iterations N] [--seconds S] [--seed X] [--from I] [--ovu PATH]
//
// With --seconds the driver runs until the time is up (at least one iteration); otherwise it
// runs N iterations (default 100). A watchdog ends an iteration that runs for more than two
// minutes, and the resident memory of the process must stay below 4 GiB.
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ovu::fuzz {

struct Options {
  std::uint64_t iterations = 100;
  double seconds = 0;  // 0: run `iterations`
  std::uint64_t seed = 0x0F0F5EED;
  std::uint64_t from = 0;
  std::string ovu_path;  // the command-line program, for the driver that runs it
};

// One iteration's input generator and the options it runs under.
struct Iteration {
  std::mt19937_64& rng;
  const Options& options;
  std::uint64_t index;
};

// Reports a failed property with the replay command, then aborts.
[[noreturn]] void fail(std::string_view what);

inline void check(bool holds, std::string_view what) {
  if (!holds) fail(what);
}

// Debug text of any value with operator<<, for failure messages.
template <class T>
std::string text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Runs `body` once per iteration; returns the process exit code.
int run(int argc, char** argv, std::string_view driver, const std::function<void(Iteration&)>& body);

// Draws. `edge` values are the boundaries where hostile inputs live.
std::uint64_t draw(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high);
bool chance(std::mt19937_64& rng, std::uint64_t one_in);
std::uint64_t edge_u64(std::mt19937_64& rng);
std::uint32_t edge_u32(std::mt19937_64& rng);
std::uint16_t edge_u16(std::mt19937_64& rng);
// Mostly a value in [low, high]; one time in `one_in` an edge value of the width.
std::uint64_t mostly_u64(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high, std::uint64_t one_in = 8);
std::uint32_t mostly_u32(std::mt19937_64& rng, std::uint32_t low, std::uint32_t high, std::uint64_t one_in = 8);
std::uint16_t mostly_u16(std::mt19937_64& rng, std::uint16_t low, std::uint16_t high, std::uint64_t one_in = 8);

template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& values) {
  return values[draw(rng, 0, values.size() - 1)];
}

}  // namespace ovu::fuzz
