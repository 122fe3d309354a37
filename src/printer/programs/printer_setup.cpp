// The set-up program of the Linux printer, the one step that runs with
// administrator rights (through pkexec). It takes exactly one fixed argument,
// "install", "remove" or "upgrade" (which the package's scripts run), and
// nothing else from its caller: the print folder
// and CUPS's folder are fixed when the program is built, and the backend and
// PPD it installs are those of its own install, found beside its own file
// (which is what the administrator agreed to run), never through the
// environment.
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

#include "printer/cups_setup.hpp"

int main(int argc, char** argv) {
  ::umask(022);
  const auto step = argc == 2 ? pellcove::setup_step_named(argv[1]) : std::nullopt;
  if (!step) {
    std::fputs("Usage: pellcove-printer-setup install|remove|upgrade\n", stderr);
    return 2;
  }
  const auto done = pellcove::apply_setup_step(
      *step, pellcove::cups_places_of(pellcove::own_program()), [](const std::string& warning) {
        std::fprintf(stderr, "pellcove-printer-setup: warning: %s\n", warning.c_str());
      });
  if (!done) {
    std::fprintf(stderr, "pellcove-printer-setup: %s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
