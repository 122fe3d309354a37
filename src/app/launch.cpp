/*
 * Turns the launch's arguments and environment into what this run does: help, version, a usage
 * error or a normal run. Arguments are read in order up to "--", and the first help, version or
 * unknown option decides. The environment flags count as set only when their value is the exact
 * text "1".
 */
#include "app/launch.hpp"

#include <algorithm>
#include <cstdlib>

namespace pellcove {
namespace {

// An environment variable that asks for something is set to "1".
bool is_set(const char* value) { return value && std::string_view(value) == "1"; }

}  // namespace

LaunchRequest launch_request(std::span<const std::string> arguments,
                             std::span<const std::string_view> build_options) {
  for (const auto& argument : arguments) {
    if (argument == "--") break;
    if (argument == "--help" || argument == "-h") return {LaunchRequest::Kind::help, {}};
    if (argument == "--version") return {LaunchRequest::Kind::version, {}};
    // Skips "-" alone and anything not starting with '-'. With {"a.pdf", "-x", "--help"} the
    // result is unknown_option "-x", because it comes first.
    if (argument.size() < 2 || argument.front() != '-') continue;
    // The match is exact, so an option that takes a value must be listed in the exact form it is
    // given.
    if (std::ranges::find(build_options, argument) == build_options.end())
      return {LaunchRequest::Kind::unknown_option, argument};
  }
  return {};
}

std::string help_text() {
  return "Usage: pellcove-desktop [--help | --version]\n"
         "\n"
         "Pellcove Desktop sends the scans saved into watched folders, and the documents\n"
         "printed to its \"Pellcove\" printer, to your practice's Pellcove account, and\n"
         "shows a client's binder for review. It lives in the tray; launching it again\n"
         "brings its window forward.\n"
         "\n"
         "Options:\n"
         "  --help, -h   print this help and exit\n"
         "  --version    print the version and exit\n"
         "GTK's standard options (such as --display=DISPLAY) are taken as well.\n"
         "\n"
         "Environment:\n"
         "  PELLCOVE_NO_WEB_SANDBOX=1  run the pages without WebKit's sandbox, on a\n"
         "                             machine that cannot create its namespaces\n"
         "  PELLCOVE_DEMO=1            run as the demo that ./run.sh starts: an instance\n"
         "                             of its own, the device token kept in memory only\n";
}

std::string unknown_option_text(std::string_view option) {
  return "pellcove-desktop: unknown option " + std::string(option) + "\n\n" + help_text();
}

bool demo_requested(const char* value) { return is_set(value); }

// An unset variable is null, so the sandbox is wanted.
bool web_sandbox_wanted() { return !is_set(std::getenv("PELLCOVE_NO_WEB_SANDBOX")); }

}  // namespace pellcove
