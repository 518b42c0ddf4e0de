// The command-line program's options: random and hostile option lists (and schedule files for
// the commands that read one) for its subcommands, each run as a separate process. Every run must end by itself with exit code 0
// (done), 1 (failed) or 2 (usage), within a minute, with no sanitizer report on stderr.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"

// posix_spawn is handed this environment, so each child runs with the fuzzer's own variables.
extern char** environ;

namespace ovu::fuzz {
namespace {

// A run still going after this long is killed and reported as a failure.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

// exit_code stays -1 unless the child exited normally, and signal stays 0 unless a signal ended
// it. output holds standard output and standard error together.
struct Outcome {
  int exit_code = -1;  // -1: ended by a signal
  int signal = 0;
  std::string output;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs program once and waits for it. Standard output is opened onto output.txt, which is
// truncated on every run, and standard error is then duplicated onto it; this order of the two
// file actions is what puts sanitizer reports in the same file. posix_spawn does not search PATH,
// so program must be a path. The argv pointers point into program and args, which outlive the
// spawn.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::filesystem::path& scratch) {
  const std::filesystem::path output = scratch / "output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // posix_spawn's argv parameter is declared with non-const char pointers, so const_cast is needed
  // to pass the strings.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  check(spawned == 0, "cannot start " + program);
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  // Polls every 5 ms instead of blocking, so the time limit can be enforced.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > RUN_LIMIT) {
      // The killed child is reaped before failing, so it does not linger as a zombie.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      fail("the program ran for more than a minute");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Outcome outcome;
  // Without WUNTRACED, a reaped child either exited or was ended by a signal, so one of these
  // fields keeps its default.
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.output = read_file(output);
  return outcome;
}

// Option values: ordinary ones, and the forms a hostile or careless user types.
std::string random_number(std::mt19937_64& rng) {
  static const std::vector<std::string> forms = {
      "1", "2", "4", "8", "16", "32", "64", "0", "064", "08", "0x10", "0X20", "0x", "-1", "+5", " 7", "1e3", "3.5",
      "", "abc", "18446744073709551615", "18446744073709551616", "99999999999999999999", "4294967296", "0x50000",
      "0x58000", "0x57ff0", "0xFFFFFFFF", "0x100000000", "1473", "1472", "65536", "9", "5", "65", "257"};
  return chance(rng, 5) ? std::to_string(draw(rng, 0, 100)) : pick(rng, forms);
}

// Builds one random command line: a subcommand or none, then a schedule file for the commands that
// read one, then a few random options. Value-less flags get nothing, and options with their own
// vocabularies draw from it. Any other option usually gets a number but sometimes nothing, so it
// may be followed directly by another option or by the end of the line.
std::vector<std::string> random_arguments(std::mt19937_64& rng, const std::filesystem::path& scratch) {
  static const std::vector<std::string> commands = {"encoder", "attention", "gemm", "layernorm", "layer", "lower", "verify",
                                                     "map", "trace", "show", "bogus", "--help", "--version", ""};
  static const std::vector<std::string> options = {
      "--sequence", "--hidden", "--heads", "--feed-forward", "--tiles", "--exchange-base", "--exchange-limit",
      "--batch", "--query-sequence", "--query-block-rows", "--key-block-rows", "--data-base", "--data-limit",
      "--rows", "--inner", "--columns", "--block", "--inner-block", "--row-block", "--rows-per-shard",
      "--data-type", "--epsilon", "--check", "--title", "--info", "--lower", "--verify", "--json", "--log",
      "--help", "--bogus", "-x", "--", "--show", "--show-tile", "--show-phase", "--tile", "--phase",
      "--summary-json", "--version"};
  static const std::vector<std::string> flags = {"--lower", "--verify", "--info", "--help", "--", "--show", "--version"};
  static const std::vector<std::string> phase_ranges = {"0", "2..5", "5..2", "3..", "..4", "..", "1...2", "a..b",
                                                        "18446744073709551615..", "-1..2", ""};
  static const std::vector<std::string> levels = {"trace", "debug", "info", "warn", "error", "off", "loud", ""};
  static const std::vector<std::string> data_types = {"f32", "f16", "f16-f8:3", "f16-f8:-128", "f16-f8:200",
                                                      "f16-f8:", "f8", ""};
  static const std::vector<std::string> epsilons = {"1e-5", "0", "-1e-5", "nan", "inf", "1e40", "0x10", "x"};
  static const std::vector<std::string> words = {"clobber", "bounds", "exchange", "bogus", "", "<b>&\"'"};
  // Files for the commands that read a schedule: one written by an earlier run, garbage, an
  // empty file, a directory and a missing path.
  const std::vector<std::string> files = {(scratch / "out.json").string(), (scratch / "garbage.json").string(),
                                          (scratch / "empty.json").string(), scratch.string(),
                                          (scratch / "missing.json").string()};
  std::vector<std::string> args;
  const std::string& command = pick(rng, commands);
  // An empty pick means running with no subcommand at all, rather than passing an empty argument.
  if (!command.empty()) args.push_back(command);
  if (command == "lower" || command == "verify" || command == "map" || command == "trace" || command == "show") {
    // out.json may hold a schedule written by an earlier --json run, since every run shares the
    // scratch directory.
    args.push_back(pick(rng, files));
  }
  for (auto n = draw(rng, 0, 6); n > 0; --n) {
    const std::string& option = pick(rng, options);
    args.push_back(option);
    if (std::ranges::find(flags, option) != flags.end()) continue;
    if (option == "--json" || option == "--summary-json") {
      // A writable file, a directory, a path that cannot be created, or standard output.
      const std::vector<std::string> paths = {(scratch / "out.json").string(), scratch.string(),
                                              (scratch / "missing" / "out.json").string(),
                                              option == "--json" ? "-" : (scratch / "summary.json").string()};
      args.push_back(pick(rng, paths));
    } else if (option == "--phase" || option == "--show-phase") {
      args.push_back(pick(rng, phase_ranges));
    } else if (option == "--log") {
      args.push_back(pick(rng, levels));
    } else if (option == "--data-type") {
      args.push_back(pick(rng, data_types));
    } else if (option == "--epsilon") {
      args.push_back(pick(rng, epsilons));
    } else if (option == "--check" || option == "--title") {
      args.push_back(pick(rng, words));
    } else if (!chance(rng, 10)) {
      args.push_back(random_number(rng));
    }
  }
  return args;
}

// Single quotes around each argument keep empty and space-bearing arguments visible in failure
// messages.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text;
}

}  // namespace
}  // namespace ovu::fuzz

// The scratch directory is named by process id, so fuzzer processes running side by side do not
// share files. garbage.json holds truncated JSON and empty.json holds no bytes; both exist before
// the first run.
int main(int argc, char** argv) {
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("ovu-fuzz-cli-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);
  std::ofstream(scratch / "garbage.json") << "{\"tile_count\": 2, \"phases\": [{\"exchange\": [1, 2";
  std::ofstream(scratch / "empty.json").flush();
  // Each iteration runs the program once and fails on a signal, an exit code outside 0 to 2,
  // sanitizer text, or the standard library's terminate message, quoting the command line and its
  // output.
  const int code = ovu::fuzz::run(argc, argv, "cli", [&](ovu::fuzz::Iteration& it) {
    ovu::fuzz::check(!it.options.ovu_path.empty(), "--ovu PATH names the program to run");
    const auto args = ovu::fuzz::random_arguments(it.rng, scratch);
    const auto outcome = ovu::fuzz::run_program(it.options.ovu_path, args, scratch);
    const std::string context = "ovu" + ovu::fuzz::joined(args) + "\n" + outcome.output;
    // Checked before the exit code, since a signal leaves exit_code at -1 and this message names
    // the signal.
    ovu::fuzz::check(outcome.signal == 0, "ended by signal " + std::to_string(outcome.signal) + ": " + context);
    ovu::fuzz::check(outcome.exit_code >= 0 && outcome.exit_code <= 2,
                     "exit code " + std::to_string(outcome.exit_code) + ": " + context);
    ovu::fuzz::check(outcome.output.find("Sanitizer") == std::string::npos &&
                         outcome.output.find("runtime error") == std::string::npos,
                     "sanitizer report: " + context);
    ovu::fuzz::check(outcome.output.find("terminate called") == std::string::npos, "uncaught exception: " + context);
  });
  // The scratch directory is removed once run returns, and run's result becomes the process exit
  // code.
  std::filesystem::remove_all(scratch);
  return code;
}
