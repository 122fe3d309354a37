/*
 * Lets a WebDriver session drive the program's own main web view, and answers file pickers from a
 * test's file. allow turns automation on for the context and keeps one heap Session, deleted by
 * the signal's destroy notifier. Each started session is given the program's name and version, and
 * its create-web-view requests go to hand_over_view.
 */
#include "shell/webdriver/webdriver.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace pellcove::gtk::webdriver {
namespace {

struct Session {
  PackageVersion version;
  std::function<WebKitWebView*()> main_view;
};

WebKitWebView* hand_over_view(WebKitAutomationSession*, gpointer data) {
  WebKitWebView* view = static_cast<Session*>(data)->main_view();
  // Yields null, and so no view, when there is no main view or it is not under automation control.
  return view && webkit_web_view_is_controlled_by_automation(view) ? view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "pellcove-desktop");
  const PackageVersion& version = static_cast<Session*>(data)->version;
  webkit_application_info_set_version(info, version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), data);
}

}  // namespace

bool requested(int argc, char** argv) {
  // Index 0 is the program's path, so the scan starts at 1; the flag may stand anywhere after it.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") return true;
  return false;
}

void allow(WebKitWebContext* context, const PackageVersion& version,
           std::function<WebKitWebView*()> main_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the context: sessions may start at any time.
  auto* session = new Session{version, std::move(main_view)};
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(on_automation_started), session,
      [](gpointer data, GClosure*) { delete static_cast<Session*>(data); }, GConnectFlags{});
}

bool answer_picker(const OpenDialogOptions&,
                   const std::function<void(std::vector<std::string>)>& chosen) {
  const char* file = std::getenv(kPicksVariable);
  // An unset or empty variable gives false, so the caller shows a real dialog.
  if (!file || !*file) return false;
  std::vector<std::string> paths;
  {
    std::ifstream in(file);
    // Blank lines are skipped; a missing or unreadable file gives no paths, which is a cancelled
    // picker.
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) paths.push_back(line);
  }
  std::error_code ignored;
  // A failed removal is ignored.
  std::filesystem::remove(file, ignored);
  chosen(std::move(paths));
  return true;
}

}  // namespace pellcove::gtk::webdriver
