// What a launch of the program asks for. The program reads no arguments of
// its own beyond "--help" and "--version"; other arguments that are not
// options are handed to the running instance by a second launch, which
// ignores them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pellcove {

struct LaunchRequest {
  enum class Kind { run, help, version, unknown_option };
  Kind kind = Kind::run;
  // The option the program does not know, as given (kind unknown_option).
  std::string option;
};

// The first of "--help" (or "-h"), "--version" and an option the program does
// not know, among the arguments (the program's name and the toolkit's own
// options left out), decides; none of them means run. An option is an argument
// that begins with "-", other than "-" alone, before a "--". `build_options`
// are further options this build accepts.
LaunchRequest launch_request(std::span<const std::string> arguments,
                             std::span<const std::string_view> build_options = {});

// The text "--help" prints.
std::string help_text();

// What an unknown option prints to standard error: the option and the usage.
std::string unknown_option_text(std::string_view option);

// The exit status of a launch with an unknown option.
inline constexpr int kUsageExitCode = 2;

// Whether the environment's PELLCOVE_DEMO (null when unset) asks for the demo
// that ./run.sh starts against the local service.
bool demo_requested(const char* value);

// Whether the pages run in WebKit's sandbox: yes unless the environment's
// PELLCOVE_NO_WEB_SANDBOX is "1", set on a machine that cannot create the
// namespaces the sandbox needs (the test session probes for that).
bool web_sandbox_wanted();

}  // namespace pellcove
