// The shell in a real display: test pages in real WebKitGTK views call the
// program through the bridge, live under the security policy and receive
// events; the windows behave as the tray and the pages expect; notifications
// reach a notification server.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "app/outcomes.hpp"
#include "app/dispatch.hpp"
#include "core/thread_pool.hpp"
#include "shell/notifier.hpp"
#include "shell/page_driver.hpp"
#include "shell/shell.hpp"
#include "support/doubles.hpp"

namespace pellcove {

// Passed to build_context when the suite starts; the context built from it is what the one shell
// of these tests is created with.
const AssetTable& test_page_assets();

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::page_loaded;
using test::pump_for;
using test::pump_until;
using test::run_js;

// One shell, dispatcher, set of lanes and temporary folder serve every test of the suite. They are
// made once in SetUpTestSuite and are never reset between tests, so whatever one test leaves
// behind the next one sees: the paused state set by a command, a shown or hidden main window, an
// open binder window. Tests that open extra windows therefore close them again before they end.
class ShellTest : public ::testing::Test {
 protected:
  // Order matters: GTK must be initialised before any window exists, the folder before the state
  // placed in it, and the dispatcher before the shell that is given it. The suite only starts once
  // the main page has loaded and is ready for events.
  static void SetUpTestSuite() {
    // gtk_init_check returns false when no display can be opened. The failed assertion ends the
    // setup at this point, before anything below runs.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    temp_ = new test::TempDir();
    context_ = new AppContext(build_context(test_page_assets()));
    // Two pools, one with a single thread and one with two, handed to the dispatcher as its
    // command lanes.
    lanes_ = {std::make_shared<ThreadPool>(1), std::make_shared<ThreadPool>(2)};
    // The dispatcher's state lives under temp/app, which is the same app folder that shell_options
    // gives the shell.
    dispatcher_ = std::make_shared<Dispatcher>(test::make_state(temp_->path() / "app"),
                                               PrinterServices{}, lanes_);
    shell_ = gtk::Shell::create(*context_, dispatcher_, test::shell_options(temp_->path()));
    // With this set, closing the main window hides it instead of destroying it.
    // ClosingTheMainWindowHidesIt relies on that.
    shell_->setup().hide_main_window_on_close();
    // Waits, for the default 15 s, until the view's address ends in /index.html and WebKit reports
    // that loading has stopped.
    ASSERT_TRUE(pump_until([] { return page_loaded(shell_->web_view("main"), "/index.html"); }));
    // Awaits the page's own window.listening promise. Only once it resolves to true do the tests
    // that emit events or call commands run.
    ASSERT_EQ(run_js(shell_->web_view("main"), "return await window.listening;"), json(true));
  }

  // Teardown runs in the reverse order of setup: the shell goes before the dispatcher it holds and
  // the context it was created from, and the dispatcher goes before the lanes.
  static void TearDownTestSuite() {
    shell_.reset();
    dispatcher_.reset();
    lanes_ = {};
    delete context_;
    delete temp_;
  }

  // Looked up by label on every call rather than cached, so each test reaches whatever view the
  // shell holds at that moment.
  static WebKitWebView* main_view() { return shell_->web_view("main"); }
  // Gives false both for a hidden window and for a label with no window at all, such as the binder
  // once it has been destroyed.
  static bool visible(std::string_view label) {
    GtkWindow* window = shell_->window(label);
    return window && gtk_widget_get_visible(GTK_WIDGET(window));
  }

  // The folder and the context are raw pointers, freed by hand in TearDownTestSuite. The shared
  // pointers below are released there by reset.
  static inline test::TempDir* temp_ = nullptr;
  static inline AppContext* context_ = nullptr;
  static inline CommandLanes lanes_;
  static inline std::shared_ptr<Dispatcher> dispatcher_;
  static inline std::shared_ptr<gtk::Shell> shell_;
};

// Each refused call is caught by the helper `failure`, which returns [typeof e, e]. A rejection
// therefore shows up here as ["string", text] and not as an Error object.
TEST_F(ShellTest, PagesCallCommandsAndGetResultsOrBareErrors) {
  const json out = run_js(main_view(), R"js(
    const { invoke } = window.pellcove.core;
    const failure = async (cmd, args) => {
      try { await invoke(cmd, args); return 'resolved'; } catch (e) { return [typeof e, e]; }
    };
    return {
      state: await invoke('get_state'),
      missing: await failure('pair', {}),
      wrongType: await failure('set_paused', { paused: 'yes' }),
      unknown: await failure('no_such_command'),
      updater: await failure('plugin:updater|check'),
      message: await failure('plugin:dialog|message', { message: 'hi' }),
    };
  )js");
  EXPECT_EQ(out["state"]["version"], "0.3.0");
  EXPECT_EQ(out["state"]["connected"], false);
  // A missing argument is named twice: once as the key `code`, and again in the dispatcher's own
  // words.
  EXPECT_EQ(out["missing"],
            json({"string", "invalid args `code` for command `pair`: command pair missing required key code"}));
  // For a value of the wrong type only the kind of rejection is checked, not its text.
  EXPECT_EQ(out["wrongType"][0], "string");
  EXPECT_EQ(out["unknown"], json({"string", "command no_such_command not found"}));
  // Plugin commands are refused by window. The same main window that may call get_state may not
  // reach the updater or the dialog message.
  EXPECT_EQ(out["updater"], json({"string", "plugin:updater|check not allowed on window main"}));
  EXPECT_EQ(out["message"], json({"string", "plugin:dialog|message not allowed on window main"}));

  // A state-changing command answers with the new snapshot.
  EXPECT_EQ(run_js(main_view(), "return (await window.pellcove.core.invoke('set_paused', {paused: true})).paused;"),
            json(true));
}

// The bridge is a POST to the page's own origin: what is posted there is read
// as a call and nothing else is, and the policy lets pages reach no other
// address.
TEST_F(ShellTest, OnlyPostsToTheBridgeAddressAreCallsAndNoOtherAddressIsReached) {
  // `post` reads the reply as text and then parses it, so a non-JSON reply would throw inside the
  // page. `connectRefused` resolves with the first blocked address reported under connect-src.
  // `refused` counts any fetch that throws as refused.
  const json out = run_js(main_view(), R"js(
    const post = async (body) => JSON.parse(await (await fetch('/.bridge', { method: 'POST', body })).text());
    const connectRefused = new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => {
        if (e.violatedDirective.startsWith('connect-src')) resolve(e.blockedURI);
      });
    });
    const refused = async (address, options) => {
      try { await fetch(address, options); return false; } catch { return true; }
    };
    return {
      call: await post(JSON.stringify({ cmd: 'get_state', args: {} })),
      garbage: await post('not a call'),
      tooLong: await post('x'.repeat(1024 * 1024 + 1)),
      read: await refused('/.bridge'),
      remote: await refused('http://127.0.0.1:9/', { method: 'POST', body: '{}' }),
      blocked: await connectRefused,
    };
  )js");
  // A well-formed call comes back wrapped as {ok, value}. The error cases below come back as {ok:
  // false, error}.
  EXPECT_EQ(out["call"]["ok"], true);
  EXPECT_EQ(out["call"]["value"]["version"], "0.3.0");
  EXPECT_EQ(out["garbage"]["ok"], false);
  EXPECT_TRUE(out["garbage"]["error"].get<std::string>().starts_with("invalid call: ")) << out["garbage"];
  // The body here is 1024 × 1024 + 1 = 1048577 bytes, one byte beyond 1 MiB, and it is refused
  // before it is read as a call.
  EXPECT_EQ(out["tooLong"], json({{"ok", false}, {"error", "invalid call: too long"}}));
  // A plain GET of the bridge address, with no body, fails inside fetch itself.
  EXPECT_TRUE(out["read"]);
  EXPECT_TRUE(out["remote"]);
  // The refused POST to port 9 also raises a policy violation, whose blocked URI begins with that
  // address.
  EXPECT_TRUE(out["blocked"].get<std::string>().starts_with("http://127.0.0.1:9")) << out;
}

TEST_F(ShellTest, PolicyRefusesInlineScriptsRemoteImagesNavigationAndPopUps) {
  // Loading the page already breaks the policy twice, once for the inline script and once for the
  // remote image checked below. Their reports arrive asynchronously, so the test waits until at
  // least two are recorded before reading them.
  ASSERT_TRUE(pump_until([] {
    return run_js(main_view(), "return window.violations.length;").get<int>() >= 2;
  }));
  // alert and confirm return at once here. No dialog blocks the script, and confirm answers false.
  const json out = run_js(main_view(), R"js(
    const added = document.createElement('script');
    added.textContent = 'window.addedRan = true;';
    document.body.appendChild(added);
    alert('nobody sees this');
    return {
      inlineRan: window.inlineRan === true,
      addedRan: window.addedRan === true,
      violations: window.violations,
      remote: document.getElementById('remote').naturalWidth,
      dataImage: document.getElementById('inline').naturalWidth,
      text: document.getElementById('text').textContent,
      confirmed: confirm('really?'),
      popUp: window.open('index.html') === null,
    };
  )js");
  EXPECT_FALSE(out["inlineRan"]);
  EXPECT_FALSE(out["addedRan"]);
  // A naturalWidth of 0 means the remote image never loaded. The data: image, which loads, is one
  // pixel wide.
  EXPECT_EQ(out["remote"], 0);
  EXPECT_EQ(out["dataImage"], 1);
  // Non-ASCII text in the page, an accented letter and an arrow, has to come through decoded
  // correctly.
  EXPECT_EQ(out["text"], "Envoyé → ok");
  EXPECT_FALSE(out["confirmed"]);
  EXPECT_TRUE(out["popUp"]);
  // Two kinds of report are looked for among all the recorded violations: any blocked address on
  // port 9, and any report whose blocked value is "inline".
  bool refused_image = false, refused_script = false;
  for (const auto& v : out["violations"]) {
    const auto blocked = v["blocked"].get<std::string>();
    refused_image = refused_image || blocked.starts_with("http://127.0.0.1:9/");
    refused_script = refused_script || blocked == "inline";
  }
  EXPECT_TRUE(refused_image) << out["violations"];
  EXPECT_TRUE(refused_script) << out["violations"];

  // The page tries to navigate to another address. After 300 ms the view must still show the
  // shell's own index page.
  run_js(main_view(), "location.href = 'http://127.0.0.1:9/elsewhere'; return null;");
  pump_for(300ms);
  EXPECT_STREQ(webkit_web_view_get_uri(main_view()), "pellcove://localhost/index.html");
}

TEST_F(ShellTest, EventsReachListeningPagesIntact) {
  // Clears the page's record of received events, so that only the events emitted in this test are
  // counted.
  run_js(main_view(), "window.received.length = 0; return null;");
  // These strings close a script element, end a JS string, or break a line (U+2028, U+2029) if
  // they are pasted unescaped into script text. The test checks that they arrive equal to what was
  // sent and that window.injected stays unset.
  const json payload = {{"file", "a \"quoted\" </script><script>window.injected = true;</script> \u2028'); window.injected = true; ('.pdf"},
                        {"client", "O'Brien \\ Co \u2029"},
                        {"outcome", "sent"},
                        {"code", nullptr}};
  // Only the event the page listens to arrives; emits from a worker are
  // carried to the main thread.
  shell_->app_handle()->emit("pellcove://printed", std::string("{}"));
  // The thread is joined before the loop is pumped, so the emit from the worker is delivered only
  // through the main loop.
  std::thread([&] { shell_->app_handle()->emit("pellcove://event", payload.dump()); }).join();
  ASSERT_TRUE(pump_until([] { return run_js(main_view(), "return window.received.length;") == json(1); }));
  // After the first event arrives, a further 100 ms gives a stray delivery of the "printed" event
  // time to show up before the count is checked.
  pump_for(100ms);
  const json received = run_js(main_view(), "return window.received;");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["event"], "pellcove://event");
  // The two payloads are compared as JSON values, the null `code` included.
  EXPECT_EQ(received[0]["payload"], payload);
  EXPECT_FALSE(run_js(main_view(), "return window.injected === true;"));
}

// An X11 desktop calls an untitled window by the program's name by itself; a
// Wayland one leaves it blank. The folder picker is asked for without a title.
TEST_F(ShellTest, AnUntitledPickerIsCalledPellcoveOnWaylandToo) {
  gtk::name_program(context_->identifier);
  // Collects the visible file-chooser dialogs among all toplevel windows. The list is freed with
  // g_list_free, but the windows in it are not unreferenced.
  const auto pickers = [] {
    std::vector<GtkWindow*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
        found.push_back(GTK_WINDOW(item->data));
    }
    g_list_free(windows);
    return found;
  };
  // The promise is stored in the page and not awaited, because it only settles once the picker has
  // been answered. run_js therefore returns straight away.
  run_js(main_view(), "window.picked = window.pellcove.dialog.open({directory: true}); return null;");
  ASSERT_TRUE(pump_until([&] { return pickers().size() == 1; }));
  GtkWindow* picker = pickers().front();
  // The title is checked even though the page asked for the picker without one.
  EXPECT_STREQ(gtk_window_get_title(picker), "Pellcove");
  // Cancelling the picker makes the page's promise resolve to null. The picker must then leave the
  // list of visible windows.
  gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(run_js(main_view(), "return await window.picked;"), json(nullptr));
  EXPECT_TRUE(pump_until([&] { return pickers().empty(); }));
}

TEST_F(ShellTest, ClosingTheMainWindowHidesIt) {
  shell_->app_handle()->show_main_window();
  ASSERT_TRUE(pump_until([] { return visible("main"); }));
  // gtk_window_close asks the window to close in the same way the window manager's close button
  // does.
  gtk_window_close(shell_->window("main"));
  ASSERT_TRUE(pump_until([] { return !visible("main"); }));
  // The same window and page, still alive and listening.
  ASSERT_NE(shell_->window("main"), nullptr);
  EXPECT_EQ(run_js(main_view(), "return await window.listening;"), json(true));
  shell_->app_handle()->show_main_window();
  EXPECT_TRUE(pump_until([] { return visible("main"); }));
}

TEST_F(ShellTest, BinderOpensOnceComesForwardAndStartsAnewAfterClosing) {
  // This requires that no earlier test left a binder window open. This test closes its own binder
  // at the end for the same reason.
  ASSERT_EQ(shell_->window("binder"), nullptr);
  // From the page's command, on a worker, and from the main thread.
  EXPECT_EQ(run_js(main_view(), "return await window.pellcove.core.invoke('open_binder');"), json(nullptr));
  shell_->app_handle()->open_binder_window();
  ASSERT_TRUE(pump_until([] { return visible("binder"); }));
  GtkWindow* first = shell_->window("binder");
  // The two requests above must give a single window. The 200 ms pause lets a second window
  // appear, if one were made, before the windows are counted by title.
  pump_for(200ms);

  int binders = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
    binders += title && std::string_view(title) == "Pellcove Binder" ? 1 : 0;
  }
  g_list_free(toplevels);
  EXPECT_EQ(binders, 1);
  int width = 0, height = 0;
  // The window's default size is 1280×800. Separately, the web view asks for at least 900×560.
  gtk_window_get_default_size(first, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  gtk_widget_get_size_request(GTK_WIDGET(shell_->web_view("binder")), &width, &height);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 560);
  ASSERT_TRUE(pump_until([] { return page_loaded(shell_->web_view("binder"), "/binder.html"); }));
  EXPECT_EQ(run_js(shell_->web_view("binder"), "return await window.listening;"), json(true));

  // A second request brings the same window forward.
  gtk_widget_hide(GTK_WIDGET(first));
  shell_->app_handle()->open_binder_window();
  ASSERT_TRUE(pump_until([] { return visible("binder"); }));
  EXPECT_EQ(shell_->window("binder"), first);

  // Closing destroys it and leaves the main window as it was.
  const bool main_visible = visible("main");
  gtk_window_close(first);
  // Closing destroys the binder, after which the shell stops returning a window for its label. The
  // next request builds a fresh one at the default size.
  ASSERT_TRUE(pump_until([] { return shell_->window("binder") == nullptr; }));
  EXPECT_EQ(visible("main"), main_visible);
  shell_->app_handle()->open_binder_window();
  ASSERT_TRUE(pump_until([] { return visible("binder"); }));
  gtk_window_get_default_size(shell_->window("binder"), &width, &height);
  EXPECT_EQ(width, 1280);
  gtk_window_close(shell_->window("binder"));
  // The binder is closed so that later tests find none. The result of this wait is not checked.
  pump_until([] { return shell_->window("binder") == nullptr; });
}

// What a right click at an element of a page brought up: whether WebKit
// offered a menu at all, and the items of the one that would show.
struct ContextMenuSeen {
  // Set by the emission hook, which sees the signal even when a handler stops it later.
  bool offered = false;
  // Left empty when a handler connected before the test's own stopped the signal. When set, it
  // holds the stock action of each item, in order.
  std::optional<std::vector<WebKitContextMenuAction>> shown;
};

// Synthesises a right click at the centre of the element that `selector` selects.
ContextMenuSeen right_click(WebKitWebView* view, const std::string& selector) {
  // The selector is quoted through JSON, so quotes inside it cannot break the script. The point
  // comes back in the view's coordinates.
  const json at = run_js(view, "const r = document.querySelector(" + json(selector).dump() +
                                   ").getBoundingClientRect();"
                                   "return [r.left + r.width / 2, r.top + r.height / 2];");
  ContextMenuSeen seen;
  // The hook runs before any handler; the test's handler, connected after
  // the shell's, runs only when the shell let the menu through, and keeps
  // it from popping up.
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  // The hook returns TRUE so that it stays installed for both the press and the release.
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        static_cast<ContextMenuSeen*>(data)->offered = true;
        return TRUE;
      },
      &seen, nullptr);
  // Returning TRUE marks the signal as handled, so no real menu is shown during the test.
  const gulong handler = g_signal_connect(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) -> gboolean {
        std::vector<WebKitContextMenuAction> actions;
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next)
          actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
        static_cast<ContextMenuSeen*>(data)->shown = std::move(actions);
        return TRUE;
      }),
      &seen);

  // The press and the release are sent to the view's window as events from the default seat's
  // pointer, with button 3. The window is given an extra reference, which gdk_event_free drops
  // again.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = at[0].get<double>();
    event->button.y = at[1].get<double>();
    event->button.button = 3;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  // Waits up to 5 s for the hook to fire. The extra 100 ms then lets the test's handler, if the
  // signal reaches it, record the menu.
  pump_until([&] { return seen.offered; }, 5s);
  pump_for(100ms);
  // Both the handler and the hook point at the local `seen`. They must be removed before this
  // function returns, otherwise a later right click would write into a frame that no longer
  // exists.
  g_signal_handler_disconnect(view, handler);
  g_signal_remove_emission_hook(signal, hook);
  return seen;
}

TEST_F(ShellTest, PagesShowNoBrowserMenuButTheEditingOneInTextFields) {
  shell_->app_handle()->show_main_window();
  ASSERT_TRUE(pump_until([] { return visible("main"); }));
  // Adds a text field holding text, so that the editing menu has something to paste into and
  // select.
  run_js(main_view(), R"js(
    const field = document.createElement('input');
    field.id = 'field';
    field.value = 'some text';
    document.body.appendChild(field);
    return null;
  )js");

  // Over plain text the click reaches WebKit, but no menu may come through to be shown.
  const auto text = right_click(main_view(), "#text");
  ASSERT_TRUE(text.offered) << "the right click never reached the page";
  EXPECT_FALSE(text.shown.has_value()) << "a menu over plain text";

  const auto field = right_click(main_view(), "#field");
  ASSERT_TRUE(field.offered);
  ASSERT_TRUE(field.shown.has_value()) << "no editing menu in a text field";
  const auto& actions = *field.shown;
  EXPECT_NE(std::find(actions.begin(), actions.end(), WEBKIT_CONTEXT_MENU_ACTION_PASTE), actions.end());
  EXPECT_NE(std::find(actions.begin(), actions.end(), WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL), actions.end());
  for (auto browsing : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
                        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}) {
    EXPECT_EQ(std::find(actions.begin(), actions.end(), browsing), actions.end()) << browsing;
  }
  // A separator, like any item without a stock action, reports NO_ACTION. Checking both ends shows
  // the menu neither starts nor ends with one.
  EXPECT_NE(actions.front(), WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION);
  EXPECT_NE(actions.back(), WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION);
}

// ---- Notifications ----------------------------------------------------------

// A mock notification server on the session bus, for the life of a test.
class MockNotificationServer {
 public:
  // Starts the python dbusmock notification template on the session bus, with its output silenced.
  // If the process cannot start, running_ stays false and the tests using it skip.
  MockNotificationServer() {
    GError* error = nullptr;
    process_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error, "/usr/bin/python3", "-m",
                                "dbusmock", "--session", "--template", "notification_daemon", nullptr);
    if (!process_) {
      g_clear_error(&error);
      return;
    }
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Waits up to 10 s for the mock to own the notification name on the bus.
    running_ = bus_ && pump_until([this] { return has_owner(); }, 10s);
  }
  // The process is killed and waited for, so that the name is free again for the next test's
  // server.
  ~MockNotificationServer() {
    if (process_) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
    if (bus_) g_object_unref(bus_);
  }
  bool running() const { return running_; }

  // From now on the server takes a second before it answers each call, as a
  // busy desktop's may.
  bool answer_after_a_second() {
    // `in` and `out` are the D-Bus signatures of the method. `answer` is the Python code the mock
    // runs for it, setting the reply in `ret`.
    struct Method {
      const char* name;
      const char* in;
      const char* out;
      const char* answer;
    };
    const Method methods[] = {
        {"GetCapabilities", "", "as", "ret = ['body', 'body-markup']"},
        {"GetServerInformation", "", "ssss", "ret = ('mock-notify', 'test vendor', '1.0', '1.2')"},
        {"Notify", "susssasa{sv}i", "u", "ret = 1"},
    };
    for (const auto& method : methods) {
      // Every replaced method first sleeps for one second and then gives its reply.
      const std::string code = "time.sleep(1)\n" + std::string(method.answer);
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
          "org.freedesktop.DBus.Mock", "AddMethod",
          g_variant_new("(sssss)", "org.freedesktop.Notifications", method.name, method.in, method.out,
                        code.c_str()),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // Returns false at the first call that fails. Any methods replaced before it keep their slow
      // versions.
      if (!reply) return false;
      g_variant_unref(reply);
    }
    return true;
  }

  struct Notification {
    std::string app_icon;
    std::string summary;
    std::string body;
    std::string desktop_entry;  // the hint, when given
  };

  // Every Notify call so far.
  std::vector<Notification> calls() {
    std::vector<Notification> out;
    // The mock gives each recorded call as a timestamp and its arguments, each argument boxed in a
    // variant.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"),
        G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return out;
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);
      GVariant* args = g_variant_get_child_value(call, 1);
      // app_name, replaces_id, app_icon, summary, body, actions, hints, timeout
      auto arg = [&](gsize n) {
        // Unwraps one boxed argument and returns a value the caller owns and must unref.
        GVariant* boxed = g_variant_get_child_value(args, n);
        GVariant* value = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return value;
      };
      auto text = [&](gsize n) {
        GVariant* value = arg(n);
        // Gives an empty string for an argument that is not a string.
        std::string out_text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                                   ? g_variant_get_string(value, nullptr)
                                   : "";
        g_variant_unref(value);
        return out_text;
      };
      // Calls with fewer than seven arguments have no hints at index 6, so they are skipped.
      if (g_variant_n_children(args) >= 7) {
        Notification n{text(2), text(3), text(4), ""};
        GVariant* hints = arg(6);
        const char* entry = nullptr;
        // "&s" borrows the string from `hints`; it is copied into the notification before `hints`
        // is released.
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
        g_variant_unref(hints);
        out.push_back(std::move(n));
      }
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return out;
  }

  // (summary, body) of every Notify call so far.
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& call : calls()) out.emplace_back(call.summary, call.body);
    return out;
  }

 private:
  // Asks the bus whether anyone owns the notification name. A failed or timed-out call, with a 1 s
  // limit, counts as no owner.
  bool has_owner() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  GSubprocess* process_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool running_ = false;
};

// Sends three outcomes: one in French and two in English.
TEST(Notifications, OutcomesReachTheServerInEnglishAndFrenchEscaped) {
  MockNotificationServer server;
  if (!server.running()) GTEST_SKIP() << "python3-dbusmock is not available";
  test::TempDir temp;
  auto state = test::make_state(temp.path());
  // The folder name contains a space, so its file URI must carry it escaped.
  const auto icon = temp.path() / "icon dir" / "com.pellcove.desktop.png";
  auto notifier = gtk::make_desktop_notifier("Pellcove Desktop", icon, "com.pellcove.desktop");
  auto callbacks = make_outcome_callbacks(state, std::make_shared<test::RecordingAppHandle>(), notifier);
  // The file and client names hold <, > and &, which the server's markup would otherwise read as
  // tags and entities.
  const ActivityEntry sent{"2025-03-14T10:00:00-04:00", "scan <1>.pdf", "Dupont & Fils", "sent", {}};
  const ActivityEntry failed{"2025-03-14T10:00:00-04:00", "b.pdf", "C", "failed", "network"};

  // Switching the language between outcomes fixes the order of the expected list: French first,
  // then English.
  state->config->with([](Config& c) { c.language = "fr"; });
  callbacks.notify_outcome(sent);
  state->config->with([](Config& c) { c.language = "en"; });
  callbacks.notify_outcome(sent);
  callbacks.notify_outcome(failed);

  // The server reads markup, so the plain-text bodies arrive escaped.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Envoyé à Pellcove", "scan &lt;1&gt;.pdf → Dupont &amp; Fils"},
      {"Sent to Pellcove", "scan &lt;1&gt;.pdf → Dupont &amp; Fils"},
      {"Couldn't send a file", "b.pdf (network). Pellcove Desktop will try again."},
  };
  ASSERT_TRUE(pump_until([&] { return server.notifications().size() >= expected.size(); }, 10s));
  // The comparison covers the whole list, so any extra notification would fail here.
  EXPECT_EQ(server.notifications(), expected);
  // Each carries the program's icon, as a file address, and its desktop entry.
  gchar* uri = g_filename_to_uri(icon.c_str(), nullptr, nullptr);
  for (const auto& call : server.calls()) {
    EXPECT_EQ(call.app_icon, uri);
    EXPECT_EQ(call.desktop_entry, "com.pellcove.desktop");
  }
  g_free(uri);
}

TEST(Notifications, NoServerDropsOnlyWhatItCouldNotShow) {
  auto notifier = gtk::make_desktop_notifier("Pellcove Desktop", "", "");
  // Nobody owns the notification name yet: this one cannot be shown and is
  // dropped; the caller does not wait for the attempt.
  notifier->notify("Sent to Pellcove", "a.pdf → C");

  // A server that appears later gets what comes after, escaped for it: what
  // was learnt while no server answered is not kept.
  MockNotificationServer server;
  if (!server.running()) GTEST_SKIP() << "python3-dbusmock is not available";
  notifier->notify("Sent to Pellcove", "b.pdf → Dupont & Fils");
  // The & is escaped because the new server advertises body markup.
  const std::pair<std::string, std::string> later{"Sent to Pellcove", "b.pdf → Dupont &amp; Fils"};
  // Waits for the newest notification to be exactly this one.
  EXPECT_TRUE(pump_until([&] { return !server.notifications().empty() &&
                                      server.notifications().back() == later; }, 10s));
}

// The notice of an update is waited for: the restart that follows ends the
// notifier's thread with the process. When the wait returns, a server that
// takes a second for each call has the notice, and without a server the
// failure itself ends the wait.
TEST(Notifications, AWaitedNoticeHasReachedTheServerOrFailed) {
  // The body ends in an ellipsis character.
  const std::pair<std::string, std::string> notice{"Updating Pellcove Desktop", "Installing version 0.4.0\u2026"};
  {
    // The block ends this notifier before the server starts. The call must return true within the
    // minute even though no server answers.
    auto notifier = gtk::make_desktop_notifier("Pellcove Desktop", "", "");
    EXPECT_TRUE(notifier->notify_and_wait(notice.first, notice.second, 1min)) << "no server";
  }
  MockNotificationServer server;
  if (!server.running()) GTEST_SKIP() << "python3-dbusmock is not available";
  // From here on, each of the server's replies takes a second.
  ASSERT_TRUE(server.answer_after_a_second());
  auto notifier = gtk::make_desktop_notifier("Pellcove Desktop", "", "");
  // The outcome is queued first, so the waited notice is not the only call in flight.
  notifier->notify("Sent to Pellcove", "a.pdf \u2192 C");  // an outcome is on its way too
  ASSERT_TRUE(notifier->notify_and_wait(notice.first, notice.second, 1min));
  // The list is read at once, without pumping, so the notice must already be recorded when
  // notify_and_wait returns.
  const auto shown = server.notifications();
  EXPECT_NE(std::find(shown.begin(), shown.end(), notice), shown.end());
}

}  // namespace
}  // namespace pellcove
