// What a test build adds to the shell so that WebKitWebDriver can drive the
// real program: automation allowed on the web context, the program's own
// windows handed to the automation session, and file pickers answered by the
// test instead of a person. Built only with PELLCOVE_WEBDRIVER (test builds);
// a release build has none of it.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/bridge.hpp"

namespace pellcove::gtk::webdriver {

// Whether the program was started with "--automation", as a WebDriver
// session's capabilities start it.
bool requested(int argc, char** argv);

// Lets a WebDriver session attach to `context`. A session that asks for a
// browsing context gets `main_view()`: the program never opens a window for
// the session, it hands over its own. The session is told the program's
// name and `version`.
void allow(WebKitWebContext* context, const PackageVersion& version,
           std::function<WebKitWebView*()> main_view);

// The environment variable naming the file of the test's picker answers.
inline constexpr const char* kPicksVariable = "PELLCOVE_TEST_PICKS";

// When PELLCOVE_TEST_PICKS names a file, a picker shows no dialog: its answer
// is the file's paths, one per line, and the file is removed so that each
// answer serves one picker; no file is a cancelled picker. Returns whether
// the picker was answered so.
bool answer_picker(const OpenDialogOptions& options,
                   const std::function<void(std::vector<std::string>)>& chosen);

}  // namespace pellcove::gtk::webdriver
