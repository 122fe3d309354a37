// What the program's logic asks of the desktop shell: its windows and the
// events that reach the pages. The GTK shell implements it on the main
// thread; tests record the calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellcove {

inline constexpr std::string_view kEventChanged = "pellcove://changed";
inline constexpr std::string_view kEventActivity = "pellcove://event";
inline constexpr std::string_view kEventPrinted = "pellcove://printed";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Shows the main window, un-minimises it and gives it the focus.
  virtual void show_main_window() = 0;
  // Opens the Binder window, or brings it forward when it exists.
  virtual void open_binder_window() = 0;
  // Sends an event to every page that listens; the payload is JSON text.
  virtual void emit(std::string_view event, std::optional<std::string> payload_json) = 0;
};

}  // namespace pellcove
