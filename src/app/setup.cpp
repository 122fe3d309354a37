#include "app/setup.hpp"

#include "api/api_client.hpp"
#include "app/tray.hpp"
#include "core/state.hpp"
#include "platform/credential_store.hpp"
#include "platform/opener.hpp"

namespace pellcove {

std::filesystem::path resolve_app_dir(const std::filesystem::path& config_home, std::string_view name) {
  if (config_home.empty() || !config_home.is_absolute()) return {};
  return config_home / name;
}

Result<void> setup_app(SetupShell& shell, SetupServices services) {
  const auto app_dir = shell.app_dir();
  if (app_dir.empty()) return fail("cannot resolve the application directory");

  LoadedSettings settings = read_settings_file(app_dir);
  auto api = make_api_client(settings.config.server);
  if (!api) return fail("cannot build the service client");

  auto state = std::make_shared<AppState>();
  state->app_dir = app_dir;
  state->api = std::move(api);
  state->config = std::make_shared<Locked<Config>>(std::move(settings.config));
  state->settings_rejected = settings.rejected;
  state->runtime = std::make_shared<RuntimeState>();
  state->credentials = services.credentials;
  state->opener = make_desktop_opener();
  shell.manage_state(state);

  // A thread held by a share that stopped answering can keep the process
  // itself from ending for as long as the share does. Nothing of it may
  // stand in the way meanwhile: the desktop loses its windows and tray item
  // first, and the next launch finds the instance free. A settings save
  // under way lands whole before then; the ledger and the printed documents
  // are kept safe from a kill at any step already.
  auto leave = [&shell, config = state->config, quit = services.quit] {
    shell.withdraw();
    config->with([](const Config&) {});
    quit();
  };
  shell.on_session_end(leave);
  auto app = shell.app_handle();
  TrayActions actions{state, app, services.spawn, leave};
  auto tray = shell.build_tray(kTrayItems, kTrayTooltip, [actions](std::string_view id) {
    on_tray_menu_event(actions, id);
  });
  if (!tray) return tray;

  // Once the user unlocks the keyring through its prompt the program goes on
  // at once: the scanner looks and the page refreshes.
  services.credentials->on_unlocked([runtime = state->runtime, app] {
    runtime->wake.signal();
    emit_changed(*app);
  });
  // The window brought forward is the user acting: a prompt dismissed before
  // is shown again. The ask returns at once.
  shell.on_main_window_shown([credentials = services.credentials] {
    credentials->ask_unlock(UnlockAsk::by_user);
  });

  if (shell.has_main_window()) {
    shell.hide_main_window_on_close();
    const bool paired = state->config->with([](const Config& config) { return records_pairing(config); });
    const auto token = services.credentials->read();
    const bool locked = token.status == CredentialStore::Status::locked;
    if (locked && paired) services.credentials->ask_unlock(UnlockAsk::on_its_own);
    // A paired workstation starts in the tray only, when there is a tray to
    // start in; launching the program again brings the window forward. A
    // locked keyring still holds the pairing the settings record.
    const bool held = token.status == CredentialStore::Status::ok || (locked && paired);
    if (!held || !shell.tray_has_host()) shell.show_main_window_plainly();
  }

  auto callbacks = services.background.outcome_callbacks(state, app, services.notifier);
  services.background.printed_intake(state, app, services.notifier);
  if (services.updater.service) {
    services.background.update_check(UpdateTask{services.updater.service, services.updater.manifest_url,
                                                services.notifier, state->config, make_thread_sleeper()});
  }
  services.background.scan_loop(state, std::move(callbacks));
  return {};
}

}  // namespace pellcove
