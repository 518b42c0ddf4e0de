/*
 * Runs the fuzz loop that every driver shares. run parses the flags into the Options held in one
 * function-local static Current. For each iteration index it then seeds a fresh generator from
 * mix(seed, index), arms a SIGALRM watchdog, runs the driver body and checks peak resident memory.
 * fail and the watchdog read the driver name, options and index from that shared state to print a
 * replay command for exactly one iteration, so run stores the index before the body starts. The
 * draw helpers wrap uniform and fixed edge tables, and mix in raw generator bits one time in four.
 */
#include "harness.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "ovu/random.hpp"

namespace ovu::fuzz {

namespace {

// The time budget for one iteration; run re-arms it with alarm before each body.
constexpr unsigned WATCHDOG_SECONDS = 120;
// 4 GiB counted in KiB: 4 × 1024 × 1024 = 4194304, the unit compared against ru_maxrss below.
constexpr long MEMORY_LIMIT_KIB = 4L * 1024 * 1024;

struct Current {
  std::string driver;
  Options options;
  std::uint64_t iteration = 0;
};

// A function-local static, so fail, replay and the alarm handler all reach the state that run
// fills in.
Current& current() {
  static Current state;
  return state;
}

// For example, driver "graph", seed 5 and iteration 12 give "ovu-fuzz-graph --seed 5 --from 12
// --iterations 1".
std::string replay() {
  const Current& c = current();
  return "ovu-fuzz-" + c.driver + " --seed " + std::to_string(c.options.seed) + " --from " +
         std::to_string(c.iteration) + " --iterations 1";
}

// Static text only: runs in a signal handler.
char watchdog_message[512];

// Prints the message that run prepared before the iteration, using write rather than iostreams,
// and then aborts; the write result is ignored because the process ends either way.
void on_alarm(int) {
  const std::size_t length = std::char_traits<char>::length(watchdog_message);
  [[maybe_unused]] const auto written = write(STDERR_FILENO, watchdog_message, length);
  std::abort();
}

std::uint64_t mix(std::uint64_t seed, std::uint64_t index) {
  // splitmix64 of the pair, so neighbouring iterations draw unrelated inputs.
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Base 10; rejects an empty text and any trailing character, so "" and "12x" both fail.
bool parse_u64(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  out = value;
  return true;
}

}  // namespace

void fail(std::string_view what) {
  std::cerr << "fuzz " << current().driver << ": check failed at iteration " << current().iteration << ": " << what
            << "\nreplay: " << replay() << std::endl;
  std::abort();
}

int run(int argc, char** argv, std::string_view driver, const std::function<void(Iteration&)>& body) {
  Current& state = current();
  state.driver = std::string(driver);
  Options& options = state.options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every flag takes a value, so a flag given last with nothing after it falls to the usage
    // error.
    const bool has_value = i + 1 < argc;
    bool ok = has_value;
    if (arg == "--iterations" && has_value) {
      ok = parse_u64(argv[++i], options.iterations);
    } else if (arg == "--seconds" && has_value) {
      std::uint64_t seconds = 0;
      ok = parse_u64(argv[++i], seconds);
      // Only whole seconds are accepted, because the text goes through parse_u64.
      options.seconds = static_cast<double>(seconds);
    } else if (arg == "--seed" && has_value) {
      ok = parse_u64(argv[++i], options.seed);
    } else if (arg == "--from" && has_value) {
      ok = parse_u64(argv[++i], options.from);
    } else if (arg == "--ovu" && has_value) {
      options.ovu_path = argv[++i];
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "usage: ovu-fuzz-" << driver
                << " [--iterations N] [--seconds S] [--seed X] [--from I] [--ovu PATH]\n";
      // Exit code 2 means bad usage, and no iteration has run.
      return 2;
    }
  }
  std::signal(SIGALRM, on_alarm);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  for (std::uint64_t index = options.from;; ++index) {
    if (options.seconds > 0) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      // done > 0 guarantees at least one iteration, even under a budget too short to fit one.
      if (done > 0 && elapsed.count() >= options.seconds) break;
    } else if (done >= options.iterations) {
      break;
    }
    state.iteration = index;
    // The message is built here, outside the handler, so the handler only has to copy static text.
    const std::string message =
        "fuzz " + state.driver + ": iteration " + std::to_string(index) + " ran for more than " +
        std::to_string(WATCHDOG_SECONDS) + " s\nreplay: " + replay() + "\n";
    // copy writes at most 511 bytes and the next line terminates the text at min(size, 511), so a
    // long message is cut instead of overrunning the buffer.
    message.copy(watchdog_message, sizeof watchdog_message - 1);
    watchdog_message[std::min(message.size(), sizeof watchdog_message - 1)] = '\0';
    alarm(WATCHDOG_SECONDS);
    std::mt19937_64 rng(mix(options.seed, index));
    Iteration iteration{rng, options, index};
    body(iteration);
    // Cancels the pending alarm, so time spent after the body is never charged to the watchdog.
    alarm(0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak over the whole process, so once it crosses the limit every later
    // iteration would fail as well.
    check(usage.ru_maxrss < MEMORY_LIMIT_KIB, "resident memory passed 4 GiB");
    ++done;
  }
  std::cout << "fuzz " << state.driver << ": " << done << " iterations from " << options.from << ", seed "
            << options.seed << ", no failure\n";
  return 0;
}

// Callers treat both bounds as inclusive; pick, for example, passes size − 1.
std::uint64_t draw(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high) { return uniform(rng, low, high); }

// True when a draw in [1, one_in] lands on 1: chance(rng, 4) is one in four, and chance(rng, 1) is
// always true.
bool chance(std::mt19937_64& rng, std::uint64_t one_in) { return uniform(rng, 1, one_in) == 1; }

std::uint64_t edge_u64(std::mt19937_64& rng) {
  static const std::vector<std::uint64_t> edges = {
      0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 63, 64, 65, 255, 256, 1023, 1024, 4095, 4096, 4148, 4149, 8191, 8192, 65535,
      65536, (1ULL << 31) - 1, 1ULL << 31, (1ULL << 32) - 1, 1ULL << 32, (1ULL << 32) + 1, 1ULL << 63,
      std::numeric_limits<std::uint64_t>::max() - 1, std::numeric_limits<std::uint64_t>::max()};
  // One time in four a raw 64-bit output; otherwise one of the table's boundary values.
  return chance(rng, 4) ? rng() : pick(rng, edges);
}

std::uint32_t edge_u32(std::mt19937_64& rng) {
  static const std::vector<std::uint32_t> edges = {
      0, 1, 2, 3, 4, 15, 16, 17, 24, 32, 63, 64, 4095, 4096, 0x1FFF, 0x2000, 0x4FFFC, 0x50000, 0x57FFC, 0x58000,
      0x80000, 0x88000, 0xE8000, 0xE8001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF};
  return chance(rng, 4) ? static_cast<std::uint32_t>(rng()) : pick(rng, edges);
}

std::uint16_t edge_u16(std::mt19937_64& rng) {
  static const std::vector<std::uint16_t> edges = {0, 1, 2, 15, 16, 63, 64, 1471, 1472, 1473, 8191, 8192, 65534, 65535};
  // Raw draws are cut to the low 16 bits by the cast.
  return chance(rng, 4) ? static_cast<std::uint16_t>(rng()) : pick(rng, edges);
}

std::uint64_t mostly_u64(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high, std::uint64_t one_in) {
  // The edge branch ignores [low, high], so the result can fall outside the range, 0 included.
  return chance(rng, one_in) ? edge_u64(rng) : draw(rng, low, high);
}

std::uint32_t mostly_u32(std::mt19937_64& rng, std::uint32_t low, std::uint32_t high, std::uint64_t one_in) {
  return chance(rng, one_in) ? edge_u32(rng) : static_cast<std::uint32_t>(draw(rng, low, high));
}

std::uint16_t mostly_u16(std::mt19937_64& rng, std::uint16_t low, std::uint16_t high, std::uint64_t one_in) {
  return chance(rng, one_in) ? edge_u16(rng) : static_cast<std::uint16_t>(draw(rng, low, high));
}

}  // namespace ovu::fuzz
