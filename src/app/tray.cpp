#include "app/tray.hpp"

#include "core/state.hpp"
#include "platform/app_handle.hpp"

namespace pellcove {

void on_tray_menu_event(const TrayActions& actions, std::string_view id) {
  if (id == "open") {
    actions.app->show_main_window();
  } else if (id == "binder") {
    actions.app->open_binder_window();
  } else if (id == "pause") {
    actions.spawn([state = actions.state, app = actions.app] { toggle_paused(*state, *app); });
  } else if (id == "quit") {
    actions.quit();
  }
}

void toggle_paused(AppState& state, AppHandle& app) {
  // One hold for the read and the write: two quick toggles, or a set_paused
  // between them, must not lose an update.
  state.config->with([](Config& config) { config.paused = !config.paused; });
  (void)save_settings(state);
  emit_changed(app);
}

void emit_changed(AppHandle& app) { app.emit(kEventChanged, std::nullopt); }

}  // namespace pellcove
