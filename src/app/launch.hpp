// What a launch of the program asks for. The program reads no arguments of
// its own beyond these two; any others are handed to the running instance
// by a second launch, which ignores them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pellcove {

enum class LaunchRequest { run, help, version };

// The first of "--help" (or "-h") and "--version" among the arguments (the
// program's name left out) decides; neither means run.
LaunchRequest launch_request(std::span<const std::string> arguments);

// The text "--help" prints.
std::string help_text();

// Whether the environment's PELLCOVE_DEMO (null when unset) asks for the demo
// that ./run.sh starts against the local service.
bool demo_requested(const char* value);

// Whether the pages run in WebKit's sandbox: yes unless the environment's
// PELLCOVE_NO_WEB_SANDBOX is "1", set on a machine that cannot create the
// namespaces the sandbox needs (the test session probes for that).
bool web_sandbox_wanted();

}  // namespace pellcove
