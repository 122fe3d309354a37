// The tray's menu and what its items do, free of any GUI: the shell draws the
// menu and calls `on_tray_menu_event` on the main thread with the chosen id.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

namespace pellcove {

struct AppState;
class AppHandle;

struct TrayItem {
  std::string_view id;
  std::string_view label;
};

// The same in English and French.
inline constexpr std::array<TrayItem, 4> kTrayItems = {{
    {"open", "Pellcove Desktop…"},
    {"binder", "Binder…"},
    {"pause", "Pause / Resume"},
    {"quit", "Quit"},
}};
inline constexpr std::string_view kTrayTooltip = "Pellcove Desktop";

struct TrayActions {
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  // Runs a task on the worker pool.
  std::function<void(std::function<void()>)> spawn;
  // Ends the process with exit code 0 at once.
  std::function<void()> quit;
};

// Acts on a menu choice; an unknown id does nothing. Never waits.
void on_tray_menu_event(const TrayActions& actions, std::string_view id);

// Flips the paused setting, saves it (a failed save is dropped) and tells the
// pages. Does not wake the scanner.
void toggle_paused(AppState& state, AppHandle& app);

// Tells every page that the state changed ("pellcove://changed", null payload).
void emit_changed(AppHandle& app);

}  // namespace pellcove
