// The setup routine: run once on the main thread before the event loop, it
// turns the settings file into the running program's state, builds the tray,
// prepares the main window and starts the background tasks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/outcomes.hpp"
#include "app/tray.hpp"
#include "core/result.hpp"
#include "core/state.hpp"
#include "printed/intake.hpp"
#include "updates/update_task.hpp"
#include "watcher/scanner.hpp"

namespace pellcove {

class CredentialStore;

// What setup asks of the desktop shell.
class SetupShell {
 public:
  virtual ~SetupShell() = default;
  // The application directory; empty when it cannot be resolved.
  virtual std::filesystem::path app_dir() = 0;
  virtual std::shared_ptr<AppHandle> app_handle() = 0;
  // Makes `state` the state every command receives.
  virtual void manage_state(std::shared_ptr<AppState> state) = 0;
  // Builds the tray icon with its menu; the error's text when it cannot.
  virtual Result<void> build_tray(std::span<const TrayItem> items,
                                                std::string_view tooltip,
                                                std::function<void(std::string_view id)> on_menu) = 0;
  // Whether a tray host shows the tray icon; without one a paired program
  // would start with nothing on screen.
  virtual bool tray_has_host() = 0;
  // False when there is no main window.
  virtual bool has_main_window() = 0;
  // From now on, closing the main window hides it.
  virtual void hide_main_window_on_close() = 0;
  // Shows the main window, without un-minimising or focusing it.
  virtual void show_main_window_plainly() = 0;
  // `shown` runs on the main thread each time the main window is brought
  // forward (the tray's open item, a second launch, a printed document);
  // not for setup's own plain showing.
  virtual void on_main_window_shown(std::function<void()> shown) = 0;
  // Takes off the desktop all that others see of the program: its windows,
  // its tray item, and its session-bus connection with the names on it.
  virtual void withdraw() = 0;
  // `end` runs on the main thread when the session asks the program to end
  // (SIGTERM, SIGINT, or SIGHUP at a logout).
  virtual void on_session_end(std::function<void()> end) = 0;
};

// The background tasks setup starts; tests replace them.
struct BackgroundStarters {
  std::function<void(std::shared_ptr<AppState>, std::shared_ptr<AppHandle>, std::shared_ptr<Notifier>)>
      printed_intake = spawn_printed_intake;
  std::function<OutcomeCallbacks(std::shared_ptr<AppState>, std::shared_ptr<AppHandle>,
                                 std::shared_ptr<Notifier>)>
      outcome_callbacks = make_outcome_callbacks;
  std::function<void(std::shared_ptr<AppState>, OutcomeCallbacks)> scan_loop = spawn_scan_loop;
  std::function<void(UpdateTask)> update_check = spawn_update_check;
};

// The updater service, present only when the build carries an update key.
struct UpdaterPlugin {
  std::shared_ptr<UpdaterService> service;
  std::string manifest_url;
};

struct SetupServices {
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<Notifier> notifier;
  // Runs a task on the workers of local commands (the tray's pause item).
  std::function<void(std::function<void()>)> spawn;
  // Frees the single instance, so that a new launch starts a new one, and
  // ends the process with exit code 0; what others see of the program has
  // been withdrawn before (the tray's quit item, the end of the session).
  std::function<void()> quit;
  BackgroundStarters background;
  // No service: the program never checks for updates.
  UpdaterPlugin updater;
};

// Gives the error that makes start-up fail, or nothing.
Result<void> setup_app(SetupShell& shell, SetupServices services);

// "com.pellcove.desktop" (or the instance's own `name`) in the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config); empty when neither
// can be found.
std::filesystem::path resolve_app_dir(const std::filesystem::path& config_home,
                                      std::string_view name = kAppIdentifier);

}  // namespace pellcove
