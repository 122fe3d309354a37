// The set-up program of the Linux printer, the one step that runs with
// administrator rights (through pkexec). It takes exactly one fixed argument,
// "install" or "remove", and nothing else from its caller: every place it
// touches is fixed when the program is built.
#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "printer/cups_setup.hpp"

int main(int argc, char** argv) {
  ::umask(022);
  const auto step = argc == 2 ? pellcove::setup_step_named(argv[1]) : std::nullopt;
  if (!step) {
    std::fputs("Usage: pellcove-printer-setup install|remove\n", stderr);
    return 2;
  }
  const auto done = pellcove::apply_setup_step(*step, pellcove::installed_cups_places());
  if (!done) {
    std::fprintf(stderr, "pellcove-printer-setup: %s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
