#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"ovu: ahead-of-time compiler back end for a many-tile accelerator"};
  app.require_subcommand(1);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
