// The setup routine and the tray's actions, against a recording shell.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/setup.hpp"
#include "core/state.hpp"
#include "app/tray.hpp"
#include "support/doubles.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

using test::MemoryCredentialStore;
using test::RecordingAppHandle;
using test::RecordingNotifier;
using test::TempDir;

// A SetupShell that records what setup asks of it: steps in call order, tray labels and tooltip,
// and the callbacks it is handed, so tests can fire the menu, window-shown and session-end events
// themselves. The bool fields choose what the fake platform offers.
class RecordingShell final : public SetupShell {
 public:
  std::filesystem::path dir;
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  // The state setup handed over; tests read its config and runtime after setup returns.
  std::shared_ptr<AppState> managed;
  std::vector<std::string> labels;
  std::string tooltip;
  std::function<void(std::string_view)> on_menu;
  std::optional<std::string> tray_error;
  bool main_window = true;
  bool tray_host = true;
  bool hides_on_close = false;
  int shown_plainly = 0;
  std::vector<std::string> steps;

  std::filesystem::path app_dir() override { return dir; }
  std::shared_ptr<AppHandle> app_handle() override { return app; }
  void manage_state(std::shared_ptr<AppState> state) override {
    managed = std::move(state);
    steps.push_back("state");
  }
  // The tray step is recorded before the error check, so a failing tray still shows in steps; on
  // failure no labels, tooltip or handler are kept.
  Result<void> build_tray(std::span<const TrayItem> items, std::string_view tip,
                          std::function<void(std::string_view)> handler) override {
    steps.push_back("tray");
    if (tray_error) return fail(*tray_error);
    for (const auto& item : items) labels.emplace_back(item.label);
    tooltip = tip;
    on_menu = std::move(handler);
    return {};
  }
  bool tray_has_host() override { return tray_host; }
  bool has_main_window() override { return main_window; }
  void hide_main_window_on_close() override { hides_on_close = true; }
  void show_main_window_plainly() override { ++shown_plainly; }
  void on_main_window_shown(std::function<void()> shown) override { window_shown = std::move(shown); }
  void withdraw() override { leave_step("withdrawn"); }
  void on_session_end(std::function<void()> end) override { session_end = std::move(end); }
  std::function<void()> window_shown;
  std::function<void()> session_end;
  // What leaving did, in order; it runs on a thread of the test's.
  void leave_step(std::string step) {
    std::lock_guard lock(leaving);
    left.push_back(std::move(step));
  }
  std::vector<std::string> left_steps() {
    std::lock_guard lock(leaving);
    return left;
  }
  // Guards left, which withdraw and the quit callback both write, possibly from the leaving
  // thread.
  std::mutex leaving;
  std::vector<std::string> left;
};

// Builds services whose background tasks only record their names in the shell's steps, so a test
// sees which tasks setup started, and in what order, without running any.
struct SetupFixture : ::testing::Test {
  TempDir temp;
  RecordingShell shell;
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::vector<std::function<void()>> spawned;
  int quits = 0;

  SetupFixture() { shell.dir = temp.path() / "com.pellcove.desktop"; }

  SetupServices services() {
    // Spawned tasks are queued, not run; the quit callback counts quits and records "ended" so its
    // order against "withdrawn" can be checked.
    SetupServices s{credentials, std::make_shared<RecordingNotifier>(),
                    [this](std::function<void()> task) { spawned.push_back(std::move(task)); },
                    [this] {
                      ++quits;
                      shell.leave_step("ended");
                    },
                    {},
                    {}};
    s.background.outcome_callbacks = [this](auto, auto, auto) {
      shell.steps.push_back("callbacks");
      return OutcomeCallbacks{};
    };
    s.background.printed_intake = [this](auto, auto, auto) { shell.steps.push_back("intake"); };
    s.background.scan_loop = [this](auto, auto) { shell.steps.push_back("scanner"); };
    s.background.update_check = [this](UpdateTask task) {
      shell.steps.push_back("updates from " + task.manifest_url);
    };
    return s;
  }
};

// With no token and no settings, the main window is shown once and set to hide on close, and the
// tasks start after state and tray in the order listed.
TEST_F(SetupFixture, FirstStartShowsTheMainWindowAndRunsEveryStepInOrder) {
  ASSERT_TRUE(setup_app(shell, services()));
  EXPECT_EQ(shell.steps,
            (std::vector<std::string>{"state", "tray", "callbacks", "intake", "scanner"}));
  EXPECT_EQ(shell.labels, (std::vector<std::string>{"Pellcove Desktop…", "Binder…",
                                                    "Pause / Resume", "Quit"}));
  EXPECT_EQ(shell.tooltip, "Pellcove Desktop");
  EXPECT_TRUE(shell.hides_on_close);
  EXPECT_EQ(shell.shown_plainly, 1);
  ASSERT_TRUE(shell.managed);
  EXPECT_EQ(shell.managed->app_dir, shell.dir);
  EXPECT_EQ(shell.managed->config->copy(), Config{});
  // Setup writes nothing: no settings file appears.
  EXPECT_FALSE(std::filesystem::exists(shell.dir / "settings.json"));
}

// The main window shows at start unless the workstation is paired and a tray
// host is there to show its icon: without one (stock GNOME) nothing would be
// on screen. A locked keyring holding the pairing the settings record is a
// paired workstation, and is asked for at once.
TEST_F(SetupFixture, MainWindowShowsUnlessPairedWithATrayToStartIn) {
  // Fields: whether the store holds a token, whether reads fail, whether the keyring is locked,
  // whether settings.json records a pairing, whether a tray host exists, then the expected number
  // of plain shows and the unlock prompts expected.
  struct Case {
    const char* name;
    bool token;
    bool unreadable;
    bool locked;
    bool settings_paired;
    bool tray_host;
    int shown;
    std::vector<UnlockAsk> asks;
  };
  const Case cases[] = {
      {"paired, tray host", true, false, false, true, true, 0, {}},
      {"paired, no tray host", true, false, false, true, false, 1, {}},
      {"unreadable token, tray host", true, true, false, true, true, 1, {}},
      {"not paired, no tray host", false, false, false, false, false, 1, {}},
      {"locked, settings paired, tray host", true, false, true, true, true, 0, {UnlockAsk::on_its_own}},
      {"locked, settings paired, no tray host", true, false, true, true, false, 1, {UnlockAsk::on_its_own}},
      // Disconnected with the token left behind: the pairing screen, and no
      // prompt of the program's own.
      {"locked, settings not paired", true, false, true, false, true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordingShell fresh;
    fresh.dir = dir.path();
    fresh.tray_host = c.tray_host;
    // A settings file is written only for cases where the pairing is on record.
    if (c.settings_paired) {
      Config config;
      config.device_id = "dev-1";
      config.user_email = "marie@cabinet.example";
      dir.write("settings.json", serialize_settings(config));
    }
    auto store = std::make_shared<MemoryCredentialStore>();
    if (c.token) store->set_token("device-token");
    store->fail_reads = c.unreadable;
    store->locked = c.locked;
    auto s = services();
    s.credentials = store;
    ASSERT_TRUE(setup_app(fresh, std::move(s)));
    EXPECT_TRUE(fresh.hides_on_close);
    EXPECT_EQ(fresh.shown_plainly, c.shown);
    EXPECT_EQ(store->unlock_asks(), c.asks);
    // Whatever the case, the stored token is left as it was.
    EXPECT_EQ(store->token(), (c.token ? std::optional<std::string>("device-token") : std::nullopt));
  }
}

// The window brought forward is the user acting; the keyring unlocked lets
// the scanner look and the page refresh at once.
TEST_F(SetupFixture, WindowShownAsksForTheKeyringAndAnUnlockWakesTheProgram) {
  credentials->set_token("device-token");
  credentials->locked = true;
  ASSERT_TRUE(setup_app(shell, services()));
  ASSERT_TRUE(shell.window_shown);
  // Bringing the window forward asks for an unlock as by_user, and nothing reaches the pages while
  // the store stays locked.
  shell.window_shown();
  EXPECT_EQ(credentials->unlock_asks(), std::vector<UnlockAsk>{UnlockAsk::by_user});
  EXPECT_TRUE(shell.app->events().empty());

  // Unlocking raises wake and emits exactly one changed event.
  credentials->unlock();
  EXPECT_TRUE(shell.managed->runtime->wake.wait_for(std::chrono::seconds(0)));
  ASSERT_EQ(shell.app->events().size(), 1u);
  EXPECT_EQ(shell.app->events()[0].name, kEventChanged);
}

// With an updater service and a manifest address set, the update check starts after intake and
// before the scanner, and is given that address.
TEST_F(SetupFixture, UpdateCheckStartsOnlyWithAnUpdater) {
  struct NoUpdater final : UpdaterService {
    Result<std::unique_ptr<Updater>> updater_for(const std::string&) override { return fail("unused"); }
  };
  auto with_updater = services();
  with_updater.updater = {std::make_shared<NoUpdater>(), "https://host/desktop/latest.json"};
  ASSERT_TRUE(setup_app(shell, std::move(with_updater)));
  EXPECT_EQ(shell.steps, (std::vector<std::string>{"state", "tray", "callbacks", "intake",
                                                    "updates from https://host/desktop/latest.json",
                                                    "scanner"}));
}

// Unparseable settings fall back to defaults, and the broken file is neither rewritten nor
// deleted.
TEST_F(SetupFixture, CorruptSettingsGiveDefaultsAndStayOnDisk) {
  temp.write("com.pellcove.desktop/settings.json", "{\"paused\": tru");
  ASSERT_TRUE(setup_app(shell, services()));
  EXPECT_EQ(shell.managed->config->copy(), Config{});
  EXPECT_EQ(test::read_text(shell.dir / "settings.json"), "{\"paused\": tru");
}

// A tray failure returns its own text and stops after the tray step, before any task. A shell
// whose app_dir is an empty path fails before even managing state.
TEST_F(SetupFixture, StartUpFailuresStopBeforeAnyTaskStarts) {
  shell.tray_error = "bundled icon";
  EXPECT_EQ(setup_app(shell, services()).error().text, "bundled icon");
  EXPECT_EQ(shell.steps, (std::vector<std::string>{"state", "tray"}));

  RecordingShell nowhere;
  EXPECT_FALSE(setup_app(nowhere, services()));
  EXPECT_TRUE(nowhere.steps.empty());
}

// Without a main window, the hide and show steps are skipped, but every task still starts, ending
// with the scanner.
TEST_F(SetupFixture, NoMainWindowSkipsItsStepsOnly) {
  shell.main_window = false;
  ASSERT_TRUE(setup_app(shell, services()));
  EXPECT_FALSE(shell.hides_on_close);
  EXPECT_EQ(shell.shown_plainly, 0);
  EXPECT_EQ(shell.steps.back(), "scanner");
}

// Open and binder act on the app handle at once; an unknown id does nothing, spawning no task and
// not quitting.
TEST_F(SetupFixture, TrayItemsDoWhatTheirLabelsSay) {
  ASSERT_TRUE(setup_app(shell, services()));
  shell.on_menu("open");
  shell.on_menu("binder");
  shell.on_menu("unknown");
  EXPECT_EQ(shell.app->main_window_shown(), 1);
  EXPECT_EQ(shell.app->binder_opened(), 1);
  EXPECT_TRUE(spawned.empty());
  EXPECT_EQ(quits, 0);

  // Pause runs as a task and returns at once.
  shell.on_menu("pause");
  // The flip happens only when the queued task runs, so the menu handler never waits on the
  // settings save.
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_FALSE(shell.managed->config->copy().paused);
  spawned[0]();
  EXPECT_TRUE(shell.managed->config->copy().paused);

  shell.on_menu("quit");
  EXPECT_EQ(quits, 1);
}

// A thread held by a hung share may keep the process from ending: whichever
// way the program is asked to leave, all others see of it goes first, and
// only then does it end, once a settings save under way has landed.
TEST_F(SetupFixture, LeavingWithdrawsThenWaitsForASaveUnderWayThenEnds) {
  // Both ways of leaving run against the same shell, so left and quits are reset and setup is run
  // again for each.
  struct Case {
    const char* label;
    std::function<void(RecordingShell&)> ask;
  };
  for (const auto& c : {Case{"the tray's Quit", [](RecordingShell& s) { s.on_menu("quit"); }},
                        Case{"the end of the session", [](RecordingShell& s) { s.session_end(); }}}) {
    SCOPED_TRACE(c.label);
    shell.left.clear();
    quits = 0;
    ASSERT_TRUE(setup_app(shell, services()));
    ASSERT_TRUE(shell.session_end);

    std::promise<void> saving, saved;
    // Holds the config through with() until saved is set, standing for a save under way.
    std::thread save([&] {
      shell.managed->config->with([&](Config&) {
        saving.set_value();
        saved.get_future().wait();
      });
    });
    saving.get_future().wait();
    std::thread leaving([&] { c.ask(shell); });
    // Withdrawal must come even while the save holds the config; the quit callback must wait until
    // the save ends.
    ASSERT_TRUE(test::eventually([&] { return !shell.left_steps().empty(); }));
    EXPECT_EQ(shell.left_steps(), std::vector<std::string>{"withdrawn"}) << "ended while a save was under way";
    saved.set_value();
    leaving.join();
    save.join();
    // Once the save ends, ended follows withdrawn and the quit callback has run exactly once.
    EXPECT_EQ(shell.left_steps(), (std::vector<std::string>{"withdrawn", "ended"}));
    EXPECT_EQ(quits, 1);
  }
}

// Each toggle flips paused, writes it to settings.json and emits a changed event with no payload,
// but never raises wake, unlike resuming through set_paused.
TEST(TogglePaused, FlipsSavesAndTellsThePagesWithoutWakingTheScanner) {
  TempDir temp;
  auto state = test::make_state(temp.path());
  RecordingAppHandle app;

  toggle_paused(*state, app);
  EXPECT_TRUE(state->config->copy().paused);
  EXPECT_NE(test::read_text(temp.path() / "settings.json").find("\"paused\": true"),
            std::string::npos);
  toggle_paused(*state, app);
  EXPECT_FALSE(state->config->copy().paused);
  EXPECT_NE(test::read_text(temp.path() / "settings.json").find("\"paused\": false"),
            std::string::npos);

  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "pellcove://changed");
    EXPECT_EQ(event.payload, std::nullopt);
  }
  EXPECT_FALSE(state->runtime->wake.wait_for(std::chrono::milliseconds(0)));
}

TEST(TogglePaused, ConcurrentTogglesLoseNoUpdate) {
  TempDir temp;
  auto state = test::make_state(temp.path());
  RecordingAppHandle app;
  // An even number of flips in all, from two threads at once: a toggle that
  // read and wrote under separate holds would sometimes end on true.
  auto flip = [&] {
    // 25 toggles per thread, 50 in all: the end value must be false and each toggle must emit
    // exactly one event.
    for (int i = 0; i < 25; ++i) toggle_paused(*state, app);
  };
  std::thread a(flip), b(flip);
  a.join();
  b.join();
  EXPECT_FALSE(state->config->copy().paused);
  EXPECT_EQ(app.events().size(), 50u);
}

TEST(TogglePaused, FailedSaveKeepsTheNewValueAndStillTellsThePages) {
  TempDir temp;
  // The application directory cannot be made: a file stands in its way.
  temp.write("blocked", "");
  auto state = test::make_state(temp.path() / "blocked" / "app");
  RecordingAppHandle app;
  // The save fails, but the new value stays in memory and the pages still get their event.
  toggle_paused(*state, app);
  EXPECT_TRUE(state->config->copy().paused);
  EXPECT_EQ(app.events().size(), 1u);
}

TEST(AppDir, FollowsTheConfigurationHome) {
  // The app folder is the configuration home joined with the identifier; an empty or relative home
  // gives an empty path, which setup refuses, as the nowhere shell shows.
  EXPECT_EQ(resolve_app_dir("/home/ana/.config"),
            std::filesystem::path("/home/ana/.config/com.pellcove.desktop"));
  EXPECT_EQ(resolve_app_dir(""), std::filesystem::path());
  EXPECT_EQ(resolve_app_dir("relative"), std::filesystem::path());
}

}  // namespace
}  // namespace pellcove
