// The desktop shell on GTK 3 and WebKitGTK: the windows "main" and "binder"
// with their web views, the private scheme that serves the embedded pages,
// the invoke bridge, events to the pages, the file and folder pickers and
// the tray icon. Everything here runs on the main thread; the application
// handle's methods may be called from any thread and post their work there.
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

namespace pellcove {

class Dispatcher;

namespace gtk {

inline constexpr std::string_view kScheme = "pellcove";
// Every page of the program lives under this address.
inline constexpr std::string_view kPageOrigin = "pellcove://localhost";

inline constexpr std::string_view kBinderLabel = "binder";
inline constexpr std::string_view kBinderPage = "binder.html";
inline constexpr std::string_view kBinderTitle = "Pellcove Binder";
inline constexpr int kBinderWidth = 1280;
inline constexpr int kBinderHeight = 800;
inline constexpr int kBinderMinWidth = 900;
inline constexpr int kBinderMinHeight = 560;

struct ShellOptions {
  std::filesystem::path app_dir;      // the web views' data lives in it
  std::filesystem::path cache_dir;    // the web views' caches
  std::filesystem::path runtime_dir;  // private folder for the tray icon's file
  bool web_sandbox = true;
};

// Runs `task` on the main thread (the one that created the shell): at once
// when called there, else from its loop soon after.
void run_on_main(std::function<void()> task);

class Shell final : public AppHandle, public SetupShell, public std::enable_shared_from_this<Shell> {
 public:
  // Call on the main thread after gtk_init. The main window is created,
  // hidden, and starts loading its page.
  static std::shared_ptr<Shell> create(const AppContext& context,
                                       std::shared_ptr<Dispatcher> dispatcher,
                                       ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // AppHandle, from any thread.
  void show_main_window() override;
  void open_binder_window() override;
  void emit(std::string_view event, std::optional<std::string> payload_json) override;

  // SetupShell, on the main thread.
  std::filesystem::path app_dir() override;
  std::shared_ptr<AppHandle> app_handle() override;
  void manage_state(std::shared_ptr<AppState> state) override;
  std::optional<std::string> build_tray(std::span<const TrayItem> items, std::string_view tooltip,
                                        std::function<void(std::string_view id)> on_menu) override;
  bool has_main_window() override;
  void hide_main_window_on_close() override;
  void show_main_window_plainly() override;

  // The window and web view with this label, or null.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

  struct Impl;

 private:
  Shell();
  std::unique_ptr<Impl> impl_;
};

}  // namespace gtk
}  // namespace pellcove
