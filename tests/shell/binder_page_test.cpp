// The Binder page as the program ships it, in a real WebKitGTK view of the
// shell, against the local stand-in service: a document is opened, its boxes
// verified and stamped, the slip files written from the hand-off dialog, in
// English and in French, with a picture of each step.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"
#include "app/app_context.hpp"
#include "app/dispatch.hpp"
#include "core/thread_pool.hpp"
#include "local_service.hpp"
#include "shell/page_driver.hpp"
#include "shell/shell.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using test::page_loaded;
using test::pump_until;
using test::pump_until_page;
using test::run_js;

// Opens the hand-off dialog, presses the slips button and waits until it shows
// the result or an error.
void send_slips(WebKitWebView* view) {
  // The wait needs both the dialog's open state and a non-empty handoffDir, so sendSlips is
  // clicked only once the dialog shows the folder it will write into.
  run_js(view, "document.getElementById('openHandoff').click();");
  ASSERT_TRUE(pump_until_page(view, "document.getElementById('handoff').open && "
                              "document.getElementById('handoffDir').textContent !== ''"));
  run_js(view, "document.getElementById('sendSlips').click();");
  // The wait ends on either outcome, result shown or error text set, so a failed write returns
  // here instead of running out the wait; callers read handoffError themselves to tell the two
  // apart.
  ASSERT_TRUE(pump_until_page(view, "!document.getElementById('handoffResult').hidden || "
                              "document.getElementById('handoffError').textContent !== ''"));
}

// A key as the user presses it on the page (the page's own handler).
std::string press(const std::string& key) {
  // The keydown goes to document.body and bubbles, so the page's own listener receives it as if
  // typed; key is spliced into a single-quoted script string, so callers pass plain keys such as "
  // ".
  return "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: '" + key +
         "', bubbles: true, cancelable: true}));";
}

// Each test starts with a fresh service, temporary folder, dispatcher and shell, signed in with a
// device token the service knows, and the Binder window already open on /binder.html.
class BinderPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a machine without a display
    // fails here instead of in later GTK calls.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // The same token is registered with the service and put in the credential store, so the
    // client's requests are accepted as a paired device's.
    service_.add_device_token("device-token-1");
    auto store = std::make_shared<test::MemoryCredentialStore>();
    store->set_token("device-token-1");
    Config config;
    config.server = service_.server_url();
    // The hand-off root is created up front; the tests later count files under this exact path and
    // look for it in the dialog's summary text.
    config.taxcycle_dir = (dir_.path() / "handoff").string();
    fs::create_directories(dir_.path() / "handoff");
    auto state = test::make_state(dir_.path() / "app", config, store);
    // The API client is pointed at the same service URL as the config.
    state->api = make_api_client(service_.server_url());
    context_ = std::make_unique<AppContext>(build_context(embedded_assets()));
    // Two command lanes, a pool of one thread and a pool of two; PrinterServices is passed
    // empty-initialised.
    dispatcher_ = std::make_shared<Dispatcher>(state, PrinterServices{},
        CommandLanes{std::make_shared<ThreadPool>(1), std::make_shared<ThreadPool>(2)});
    shell_ = gtk::Shell::create(*context_, dispatcher_, test::shell_options(dir_.path()));
    shell_->app_handle()->open_binder_window();
    // view_ is read only after page_loaded reports /binder.html in the binder window's view.
    ASSERT_TRUE(pump_until([this] { return page_loaded(shell_->web_view("binder"), "/binder.html"); }));
    view_ = shell_->web_view("binder");
  }

  // The shell goes before the dispatcher it was created with; the remaining members then go in
  // reverse declaration order, and view_ is only a borrowed pointer that nothing here frees.
  void TearDown() override {
    shell_.reset();
    dispatcher_.reset();
  }

  // Declared first, so destroyed last, after the shell and dispatcher that send it requests.
  local_service::LocalService service_;
  test::TempDir dir_;
  std::unique_ptr<AppContext> context_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<gtk::Shell> shell_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(BinderPage, ReviewADocumentAndWriteTheSlipsInBothLanguages) {
  // The practice's first client, chosen as the user does; its first document
  // opens by itself.
  ASSERT_TRUE(pump_until_page(view_, "document.getElementById('client').options.length > 1"));
  // The wait above requires more than one option, so options[1] always exists here.
  const auto client =
      run_js(view_, "return document.getElementById('client').options[1].value;").get<std::string>();
  // Calling binder_tree directly first turns a failing service call into its error text in the
  // assertion message, where a page that never fills would only run out the waits below.
  json probe = run_js(view_, "try { await window.pellcove.core.invoke('binder_tree', {clientId: '" + client +
                                 "', taxYear: null}); return 'ok'; } catch (e) { return String(e); }");
  ASSERT_EQ(probe, json("ok"));
  // Setting the value and dispatching change mimics the user's choice; the page's change handler
  // does the loading.
  run_js(view_, "const s = document.getElementById('client'); s.value = '" + client +
                    "'; s.dispatchEvent(new Event('change'));");
  // Ready means at least one enabled tick and a page image that has finished loading with a
  // non-zero natural width, that is, one that decoded.
  ASSERT_TRUE(pump_until_page(view_, "document.querySelectorAll('#rows .tick:not(:disabled)').length > 0 && "
                              "document.getElementById('pageImg').complete && "
                              "document.getElementById('pageImg').naturalWidth > 0"));
  EXPECT_EQ(run_js(view_, "return localStorage.getItem('binder.client');"), json(client));
  // The first 22 characters are exactly "data:image/png;base64,", so this checks that the page
  // image is inline PNG data.
  EXPECT_EQ(run_js(view_, "return document.getElementById('pageImg').getAttribute('src').slice(0, 22);"),
            json("data:image/png;base64,"));
  EXPECT_TRUE(run_js(view_, "return document.querySelector('#tree h3').textContent;").is_string());
  test::screenshot(view_, "binder/binder-tree-en.png");

  // Verify every box from the keyboard: select its row, press Space, wait
  // for the service's answer.
  const int rows = run_js(view_, "return document.querySelectorAll('#rows tr').length;").get<int>();
  // Ticks and rows are addressed by the same index, assuming one tick per row of #rows.
  for (int row = 0; row < rows; ++row) {
    const std::string tick = "document.querySelectorAll('#rows .tick')[" + std::to_string(row) + "]";
    // Rows already marked on are skipped, so the wait after each Space can end only when that row
    // turns on.
    if (run_js(view_, "return " + tick + ".classList.contains('on');") == json(true)) continue;
    // The click selects the row and the Space keydown follows in the same script, reaching the
    // page's handler with that row selected.
    run_js(view_, "document.querySelectorAll('#rows tr')[" + std::to_string(row) + "].click();" + press(" "));
    ASSERT_TRUE(pump_until_page(view_, tick + ".classList.contains('on')")) << "row " << row;
  }
  // With 12 rows, the progress text before " · " must read "12 of 12 verified".
  const std::string all = std::to_string(rows);
  EXPECT_EQ(run_js(view_, "return document.getElementById('progress').textContent.split(' · ')[0];"),
            json(all + " of " + all + " verified"));
  EXPECT_EQ(run_js(view_, "return !document.getElementById('mark').hidden;"), json(true));

  run_js(view_, "document.getElementById('stamp').click();");
  // querySelector gives null until the stamp element exists, so the wait ends when the stamp is
  // drawn in the document head.
  ASSERT_TRUE(pump_until_page(view_, "document.querySelector('#docHead .stamp')"));
  EXPECT_TRUE(run_js(view_, "return document.querySelector('#docHead .stamp').textContent;")
                  .get<std::string>()
                  .starts_with("Reviewed by "));
  EXPECT_EQ(run_js(view_, "return document.getElementById('stamp').textContent;"), json("Remove stamp"));
  // The current entry in the tree carries the double-check badge once every box is verified and
  // the document stamped.
  EXPECT_EQ(run_js(view_, "return document.querySelector('#tree [aria-current=\"true\"] .badge').textContent;"),
            json("✓✓"));
  // The service holds the stamp and the marks: a fresh read shows them.
  json detail = run_js(view_, "return await window.pellcove.core.invoke('binder_document', {documentId: doc.id});");
  // The page-global doc names the open document; a new binder_document call reads it from the
  // service, and its verified count must equal the number of rows ticked.
  EXPECT_TRUE(detail["reviewed"].is_object()) << detail.dump();
  EXPECT_EQ(detail["verified"], rows);
  test::screenshot(view_, "binder/binder-document-en.png");

  // The hand-off dialog writes the slip files into the chosen root.
  ASSERT_NO_FATAL_FAILURE(send_slips(view_));
  EXPECT_EQ(run_js(view_, "return document.getElementById('handoffError').textContent;"), json(""));
  json summary = run_js(view_, "return document.getElementById('resultSummary').textContent;");
  // The summary must name the hand-off root created in SetUp, so the dialog wrote where the config
  // points.
  EXPECT_NE(summary.get<std::string>().find(" slip(s) written to " + (dir_.path() / "handoff").string()),
            std::string::npos)
      << summary;
  // Files are counted recursively, so slips in subfolders count and folders themselves don't; the
  // total must equal the entries listed in the dialog.
  const json listed = run_js(view_, "return [...document.querySelectorAll('#resultFiles li')].length;");
  std::size_t written = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "handoff")) {
    written += entry.is_regular_file() ? 1U : 0U;
  }
  EXPECT_EQ(json(written), listed);
  test::screenshot(view_, "binder/binder-handoff-en.png");

  // The same page in French, without reading the binder again.
  const std::size_t calls_before = service_.requests().size();
  // The dialog is closed before the language changes; the request count taken just above must stay
  // the same, so the French page comes from what the page already holds.
  run_js(view_, "document.getElementById('handoff').close();"
                "const l = document.getElementById('lang'); l.value = 'fr'; l.dispatchEvent(new Event('change'));");
  // The stamp button's text is the signal that the translation has been applied.
  ASSERT_TRUE(pump_until_page(view_, "document.getElementById('stamp').textContent === 'Retirer l’estampille'"));
  EXPECT_EQ(service_.requests().size(), calls_before);
  EXPECT_EQ(run_js(view_, "return document.querySelector('#grid th').textContent;"), json("Case"));
  EXPECT_EQ(run_js(view_, "return document.getElementById('progress').textContent.split(' · ')[0];"),
            json(all + " sur " + all + " vérifiés"));
  test::screenshot(view_, "binder/binder-document-fr.png");
  // Unlike send_slips, this only waits for the dialog to open, not for handoffDir, which was
  // filled in the first send.
  run_js(view_, "document.getElementById('openHandoff').click();");
  ASSERT_TRUE(pump_until_page(view_, "document.getElementById('handoff').open"));
  run_js(view_, "document.getElementById('sendSlips').click();");
  // This wait ends only on a shown result, so a failed French write runs out the wait and fails
  // here.
  ASSERT_TRUE(pump_until_page(view_, "!document.getElementById('handoffResult').hidden"));
  EXPECT_NE(run_js(view_, "return document.getElementById('resultSummary').textContent;")
                .get<std::string>()
                .find(" écrit(s) dans "),
            std::string::npos);
  test::screenshot(view_, "binder/binder-handoff-fr.png");
}

// Chooses the practice's client whose name holds `name` and waits for its
// first document, open with its page.
void choose_client(WebKitWebView* view, const std::string& name) {
  // More than one option means the client list has loaded.
  ASSERT_TRUE(pump_until_page(view, "document.getElementById('client').options.length > 1"));
  // The option is found by a substring of its text; if none matches, find gives undefined and
  // reading .value throws, so no change event is dispatched and the wait below fails.
  run_js(view, "const s = document.getElementById('client');"
               "s.value = [...s.options].find((o) => o.textContent.includes('" + name + "')).value;"
               "s.dispatchEvent(new Event('change'));");
  // A chosen client is ready when rows are drawn, the page label has text and the page image has
  // finished loading.
  ASSERT_TRUE(pump_until_page(view, "document.querySelectorAll('#rows tr').length > 0 && "
                              "document.getElementById('pageLabel').textContent !== '' && "
                              "document.getElementById('pageImg').complete"));
}

// The wait ends when the document's lang attribute equals the chosen code.
void choose_language(WebKitWebView* view, const std::string& language) {
  run_js(view, "const l = document.getElementById('lang'); l.value = '" + language +
                   "'; l.dispatchEvent(new Event('change'));");
  ASSERT_TRUE(pump_until_page(view, "document.documentElement.lang === '" + language + "'"));
}

// Controls grouped under "window" or a container selector, handed to test::control_problems; an
// empty array back is the passing result.
const json kBinderControls = {
    {"window", {".brand", "#clientSearch", "#client", "#year", "#openHandoff", "#lang"}},
    {"#viewer", {"#prevPage", "#pageLabel", "#nextPage", "#zoomOut", "#zoomLabel", "#zoomIn"}},
};

TEST_F(BinderPage, EveryHeaderAndToolbarControlIsWholeAtTheMinimumAndTheFirstSize) {
  GtkWindow* window = shell_->window("binder");
  // 900x560 is the first of the two sizes checked below.
  ASSERT_TRUE(test::resize_page(window, view_, 900, 560));
  // Before a client is chosen the year selector holds its longest text.
  choose_language(view_, "fr");
  ASSERT_TRUE(pump_until_page(view_, "document.getElementById('year').options.length > 0"));
  // Only the window group is checked here, before any client opens the viewer.
  EXPECT_EQ(test::control_problems(view_, {{"window", kBinderControls["window"]}}), json::array()) << "fr, no client";
  test::screenshot(view_, "binder/binder-900x560-fr-no-client.png");

  choose_client(view_, "Tremblay");
  // Every pair of size and language is checked, switching language within each size, so each
  // combination gets its own message and screenshot.
  for (const auto& [width, height] : {std::pair{900, 560}, std::pair{1280, 800}}) {
    ASSERT_TRUE(test::resize_page(window, view_, width, height));
    for (const std::string language : {"en", "fr"}) {
      const std::string where = language + " " + std::to_string(width) + "x" + std::to_string(height);
      choose_language(view_, language);
      EXPECT_EQ(test::control_problems(view_, kBinderControls), json::array()) << where;
      // Sizes are the boxes as drawn, padding and border included.
      EXPECT_EQ(run_js(view_, "return [...document.querySelectorAll('#grid th')]"
                              ".map((th) => Math.round(th.getBoundingClientRect().width));"),
                json({52, 440 - 52 - 130 - 64, 130, 64}))
          << where;
      // At both sizes the header columns must measure 52, 194, 130 and 64, summing to 440; the
      // search field must be exactly 180 wide and the client list at most 260.
      EXPECT_EQ(run_js(view_, "return document.getElementById('clientSearch').getBoundingClientRect().width;"),
                json(180))
          << where;
      EXPECT_LE(run_js(view_, "return document.getElementById('client').getBoundingClientRect().width;")
                    .get<double>(),
                260.0)
          << where;
      // Names come out as, e.g., binder/binder-900x560-en.png.
      test::screenshot(view_, "binder/binder-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
                                  language + ".png");
    }
  }

  // The zoom buttons stay in place while the label changes from 50 % to 300 %.
  const std::string places =
      "return ['zoomOut', 'zoomIn'].map((id) => document.getElementById(id).getBoundingClientRect().left);";
  // The two buttons' left edges at the zoom the page opened with, the reference for every press
  // below.
  const json at_100 = run_js(view_, places);
  // Two zoomOut presses, then ten zoomIn presses, comparing after each single press, so a label
  // width that moves a button at any step fails with that label's text in the message.
  for (const auto& [button, presses] : {std::pair{"zoomOut", 2}, std::pair{"zoomIn", 10}}) {
    for (int press = 0; press < presses; ++press) {
      run_js(view_, std::string("document.getElementById('") + button + "').click();");
      EXPECT_EQ(run_js(view_, places), at_100)
          << button << " " << run_js(view_, "return document.getElementById('zoomLabel').textContent;");
    }
  }
  // After the presses the label must have reached the top of its range.
  EXPECT_EQ(run_js(view_, "return document.getElementById('zoomLabel').textContent;"), json("300%"));
}

TEST_F(BinderPage, OpeningALinkedReturnPutsTheFolderOnTheDesktopClipboard) {
  choose_client(view_, "Tremblay");
  ASSERT_NO_FATAL_FAILURE(send_slips(view_));
  ASSERT_EQ(run_js(view_, "return document.getElementById('handoffError').textContent;"), json(""));
  // tcOpen appears only after slips were written, and lastFolder is read after it.
  ASSERT_TRUE(pump_until_page(view_, "!document.getElementById('tcOpen').hidden"));
  const std::string folder = run_js(view_, "return lastFolder;").get<std::string>();
  ASSERT_TRUE(folder.starts_with((dir_.path() / "handoff").string())) << folder;

  // Something else on the clipboard first, as a user's last copy.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Other text goes on the clipboard first, so a leftover copy of the folder can't pass the check
  // below.
  gtk_clipboard_set_text(clipboard, "the user's last copy", -1);
  const auto tax_return = dir_.write("Return 2024.24T", "return");
  // The path is JSON-encoded with dump, so quotes or backslashes in it stay valid inside the
  // script.
  const json linked = run_js(view_, "try { await window.pellcove.core.invoke('link_taxcycle_return', "
                                    "{clientId: clientId, taxYear: lastSlipYear, path: " +
                                        json(tax_return.string()).dump() +
                                        "}); return 'ok'; } catch (e) { return String(e); }");
  ASSERT_EQ(linked, json("ok"));

  // Twice, as the user opens the return again later.
  for (int time = 0; time < 2; ++time) {
    // tcSteps is hidden before each click, so the wait sees steps shown by this click, not ones
    // left from the previous round.
    run_js(view_, "document.getElementById('tcSteps').hidden = true;"
                  "document.getElementById('openReturn').click();");
    ASSERT_TRUE(pump_until_page(view_, "!document.getElementById('tcSteps').hidden || "
                                "document.getElementById('handoffError').textContent !== ''"));
    EXPECT_EQ(run_js(view_, "return document.getElementById('handoffError').textContent;"), json(""));
    // The expected text comes from the page's own translation function, so the check holds in
    // whatever language the page shows.
    EXPECT_EQ(run_js(view_, "return document.getElementById('tcSteps').textContent;"),
              run_js(view_, "return t('tcStepsCopied');"))
        << "time " << time;
    // gtk_clipboard_wait_for_text gives newly allocated text or NULL; NULL is printed as
    // "(nothing)", and g_free accepts NULL.
    gchar* copied = gtk_clipboard_wait_for_text(clipboard);
    EXPECT_EQ(std::string(copied ? copied : "(nothing)"), folder) << "time " << time;
    g_free(copied);
    // Putting the other text back makes the second round copy the folder again on its own.
    gtk_clipboard_set_text(clipboard, "the user's last copy", -1);
  }
}

// A keyboard on the headless compositor's seat, through its remote-desktop
// service, as long as it lives: with it the focused window has the keyboard
// focus, as on a user's desktop; without one no window has.
class RemoteKeyboard {
 public:
  // Each step needs the one before: without a bus every call returns null, and without a session
  // path session_ stays empty and made() is false; the replies to Start and the key events are not
  // checked.
  RemoteKeyboard() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* made = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                          nullptr, G_VARIANT_TYPE("(o)"));
    if (!made) return;
    const gchar* path = nullptr;
    // "&o" borrows the path from the variant, so it is copied into session_ before the unref.
    g_variant_get(made, "(&o)", &path);
    session_ = path;
    g_variant_unref(made);
    if (GVariant* started = call(session_.c_str(), kSession, "Start", nullptr, nullptr)) g_variant_unref(started);
    // The seat has a keyboard once the first key (Shift, typing nothing) reaches it.
    for (const bool pressed : {true, false}) {
      // A press then a release of the same key, sent one after the other.
      if (GVariant* sent = call(session_.c_str(), kSession, "NotifyKeyboardKeycode",
                                g_variant_new("(ub)", 42u, pressed ? TRUE : FALSE), nullptr))
        g_variant_unref(sent);
    }
  }
  // Stop is sent only for a session that was created; the bus reference taken in the constructor
  // is dropped last.
  ~RemoteKeyboard() {
    if (!session_.empty()) {
      if (GVariant* stopped = call(session_.c_str(), kSession, "Stop", nullptr, nullptr)) g_variant_unref(stopped);
    }
    if (bus_) g_object_unref(bus_);
  }
  // A copy would stop the same session and drop the same bus reference twice, so copying is
  // deleted.
  RemoteKeyboard(const RemoteKeyboard&) = delete;
  RemoteKeyboard& operator=(const RemoteKeyboard&) = delete;
  bool made() const { return !session_.empty(); }

 private:
  static constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
  // A synchronous D-Bus call to the remote-desktop service with a ten-second timeout; errors are
  // discarded and show only as a null reply, which the caller unrefs when it isn't null.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                 const GVariantType* reply) {
    if (!bus_) return nullptr;
    return g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", path, interface, method, args,
                                       reply, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  }
  GDBusConnection* bus_ = nullptr;
  std::string session_;
};

// A Wayland compositor takes a clipboard offer only from the program with the
// keyboard focus, and refuses it after the fact. The steps say Ctrl+V only
// when the clipboard took the folder; otherwise they name it.
TEST_F(BinderPage, ACopyIsShownAsDoneOnlyWhenTheCompositorTookItOnWayland) {
#ifdef GDK_WINDOWING_WAYLAND
  // GTEST_SKIP returns from the test body, so nothing below runs on an X11 display or without
  // Wayland support.
  if (!GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "an X11 display takes every copy";
#else
  GTEST_SKIP() << "GTK without Wayland";
#endif
  choose_client(view_, "Tremblay");
  ASSERT_NO_FATAL_FAILURE(send_slips(view_));
  ASSERT_TRUE(pump_until_page(view_, "!document.getElementById('tcOpen').hidden"));
  const std::string folder = run_js(view_, "return lastFolder;").get<std::string>();
  const auto tax_return = dir_.write("Return 2024.24T", "return");
  ASSERT_EQ(run_js(view_, "try { await window.pellcove.core.invoke('link_taxcycle_return', "
                          "{clientId: clientId, taxYear: lastSlipYear, path: " +
                              json(tax_return.string()).dump() + "}); return 'ok'; } catch (e) { return String(e); }"),
            json("ok"));
  // The lambda uses EXPECT rather than ASSERT because it returns a value, which fatal assertions
  // can't do.
  const auto open_return = [this] {
    run_js(view_, "document.getElementById('tcSteps').hidden = true;"
                  "document.getElementById('openReturn').click();");
    EXPECT_TRUE(pump_until_page(view_, "!document.getElementById('tcSteps').hidden || "
                                "document.getElementById('handoffError').textContent !== ''"));
    EXPECT_EQ(run_js(view_, "return document.getElementById('handoffError').textContent;"), json(""));
    return run_js(view_, "return document.getElementById('tcSteps').textContent;");
  };

  // The headless session has no keyboard: no window has the focus.
  EXPECT_EQ(open_return(), run_js(view_, "return t('tcStepsNoClipboard', {folder: " + json(folder).dump() + "});"));

  // With a keyboard the Binder window, the one on top, has the focus.
  RemoteKeyboard keyboard;
  // Without a session the second half can't give the window focus, so the test stops here.
  ASSERT_TRUE(keyboard.made());
  GtkWindow* binder = shell_->window("binder");
  // The Binder window must be active before the return is opened, since whether the copy is taken
  // depends on focus at that moment.
  ASSERT_TRUE(pump_until([binder] { return gtk_window_is_active(binder) != FALSE; }));
  EXPECT_EQ(open_return(), run_js(view_, "return t('tcStepsCopied');"));
  // The clipboard must now hold the folder, matching the steps that said it was copied.
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(std::string(copied ? copied : "(nothing)"), folder);
  g_free(copied);
}

}  // namespace
}  // namespace pellcove
