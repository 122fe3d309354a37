// The desktop shell on GTK 3 and WebKitGTK: it puts together the windows with
// their pages (views.hpp), the program's end of the invoke bridge
// (app/bridge_host.hpp), the file pickers (dialogs.hpp) and the tray icon
// (tray_icon.hpp), and gives the program's logic its two ways in: the
// application handle, callable from any thread, and what setup asks of the
// shell, on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "app/setup.hpp"
#include "platform/app_handle.hpp"
#include "shell/main_thread.hpp"

namespace pellcove {

class BridgeHost;
class Dispatcher;

namespace gtk {

class TrayIcon;
class Views;

struct ShellOptions {
  std::filesystem::path app_dir;      // the web views' data lives in it
  std::filesystem::path cache_dir;    // the web views' caches
  std::filesystem::path runtime_dir;  // private folder for the icon's file
  bool web_sandbox = true;
  bool automation = false;  // a WebDriver session may drive the views (test builds only)
};

// The names the desktop knows the program by: `identifier` names its
// desktop entry, and a Wayland desktop matches windows to that entry by the
// program's name, so that name stays the identifier; people read the short
// name, as the title of any window without one of its own (a folder picker,
// say) and, once the shell exists, as the windows' class (what an X desktop
// shows for the program). Call before gtk_init; later calls do nothing.
void name_program(std::string_view identifier);

// gtk_init_check, with the program's class in place before the display
// opens, so that every window of the program carries it, the group leader
// that GTK makes at that moment among them.
bool open_display(int* argc, char*** argv);

class Shell {
 public:
  // Call on the main thread after gtk_init; that thread is the shell's main
  // thread from then on. The main window is created, hidden unless the
  // context says otherwise, and starts loading its page.
  static std::shared_ptr<Shell> create(const AppContext& context,
                                       std::shared_ptr<Dispatcher> dispatcher,
                                       ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The handle the program's logic keeps; its calls are carried to the main
  // thread and do nothing once the shell is gone.
  std::shared_ptr<AppHandle> app_handle() const;
  // Brings the main window forward for a launch of the program that the
  // running one answers (a second launch), with the desktop's activation
  // token that launch came with (empty when none); from any thread, and
  // nothing once the shell is gone.
  std::function<void(std::string activation_token)> launch_answer() const;
  // What setup asks of the shell; on the main thread, while the shell lives.
  SetupShell& setup();
  // Tells the desktop that the launch is over when setup showed no window
  // (a window shown tells it by itself), so that the launcher's busy pointer
  // or spinner stops. On the main thread, after setup.
  void end_launch_feedback();
  // The bundled icon as a PNG file, for the tray and notifications; nothing
  // when it could not be written.
  std::optional<std::filesystem::path> icon_file() const;

  // The window and web view with this label, or null; on the main thread.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

 private:
  class Handle;
  class Setup;

  Shell(const AppContext& context, std::shared_ptr<Dispatcher> dispatcher, ShellOptions options);
  // On the main thread.
  void open_binder();
  void deliver(const std::string& event, const std::string& payload);
  // Shows the main window; `bring_forward` also un-minimises and focuses it,
  // and tells setup's listener: someone wants the window in front.
  void show_main_window(bool bring_forward, const std::string& activation_token = {});
  void withdraw();
  void end_with_session(std::function<void()> end);

  MainThread main_thread_;
  AppContext context_;
  ShellOptions options_;
  std::optional<std::filesystem::path> icon_file_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<Handle> handle_;
  std::unique_ptr<Setup> setup_;
  std::unique_ptr<BridgeHost> bridge_;
  std::unique_ptr<TrayIcon> tray_;
  std::function<void()> main_window_shown_;
  std::function<void()> session_end_;
  // Last member: its windows go first, while the rest still stands.
  std::unique_ptr<Views> views_;
};

}  // namespace gtk
}  // namespace pellcove
