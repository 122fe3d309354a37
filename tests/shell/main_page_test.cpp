// The real main page in the real engine: the program's embedded pages in a
// WebKitGTK view of the shell, the real dispatcher behind it with an
// in-memory credential store, talking to the local stand-in of the service.
// Pictures of each screen in both languages go to screenshots/ under the
// test's working folder (in the build folder).
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"
#include "app/app_context.hpp"
#include "app/dispatch.hpp"
#include "core/state.hpp"
#include "core/thread_pool.hpp"
#include "local_service.hpp"
#include "shell/page_driver.hpp"
#include "shell/shell.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::pump_for;
using test::pump_until;
using test::pump_until_page;
using test::run_js;

// Records what the policy refuses, script errors and unhandled rejections
// from the first moment of every load; the shell's own scripts are exempt
// from the page's policy, and so is this one.
constexpr const char* kWatchScript = R"js(
  window.__problems = [];
  document.addEventListener('securitypolicyviolation',
    (e) => window.__problems.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI));
  window.addEventListener('error', (e) => window.__problems.push('error: ' + e.message));
  window.addEventListener('unhandledrejection', (e) => window.__problems.push('rejection: ' + String(e.reason)));
)js";

// The folder dialog that the page opened through the shell, once shown.
GtkFileChooser* shown_folder_dialog() {
  GtkFileChooser* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = GTK_FILE_CHOOSER(widget);
  }
  g_list_free(toplevels);
  return found;
}

// The title the desktop reads from a window (its _NET_WM_NAME).
std::string window_title(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface) return "(not realized)";
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(surface, gdk_atom_intern_static_string("_NET_WM_NAME"),
                        gdk_atom_intern_static_string("UTF8_STRING"), 0, 1024, FALSE, &type, &format, &length,
                        &data))
    return "(none)";
  std::string title(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  return title;
}

class MainPage : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk::name_program("com.pellcove.desktop");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    Config config;
    config.server = service_.server_url();
    config.language = "en";
    state_ = test::make_state(temp_.path() / "app", config, credentials_);
    state_->api = make_api_client(config.server);
    lanes_ = {std::make_shared<ThreadPool>(1), std::make_shared<ThreadPool>(2)};
    dispatcher_ = std::make_shared<Dispatcher>(state_, PrinterServices{}, lanes_);
    context_ = std::make_unique<AppContext>(build_context(embedded_assets()));
    shell_ = gtk::Shell::create(*context_, dispatcher_, test::shell_options(temp_.path()));

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view());
    WebKitUserScript* watch = webkit_user_script_new(kWatchScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                     nullptr);
    webkit_user_content_manager_add_script(content, watch);
    webkit_user_script_unref(watch);
    ASSERT_TRUE(pump_until([this] { return test::page_loaded(view(), "/index.html"); }));
    webkit_web_view_reload(view());
    ASSERT_TRUE(pump_until([this] { return test::page_loaded(view(), "/index.html"); }));
    shell_->app_handle()->show_main_window();
    ASSERT_TRUE(pump_until([this] { return gtk_widget_get_visible(GTK_WIDGET(shell_->window("main"))); }));
  }

  void TearDown() override {
    shell_.reset();
    dispatcher_.reset();
    lanes_ = {};
  }

  WebKitWebView* view() const { return shell_->web_view("main"); }
  std::string text(const std::string& selector) {
    return run_js(view(), "return document.querySelector('" + selector + "').textContent;").get<std::string>();
  }
  void choose_language(const std::string& language) {
    run_js(view(), "const s = document.getElementById('lang'); s.value = '" + language +
                       "'; s.dispatchEvent(new Event('change')); return null;");
    ASSERT_TRUE(pump_until_page(view(), "document.documentElement.lang === '" + language + "'"));
  }
  void screenshot(const std::string& name) { test::screenshot(view(), name + ".png"); }

  test::TempDir temp_;
  local_service::LocalService service_;
  std::shared_ptr<test::MemoryCredentialStore> credentials_ = std::make_shared<test::MemoryCredentialStore>();
  std::shared_ptr<AppState> state_;
  CommandLanes lanes_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<AppContext> context_;
  std::shared_ptr<gtk::Shell> shell_;
};

TEST_F(MainPage, PairsAddsAFolderAndShowsEveryScreenInBothLanguages) {
  // Pairing screen, in English, then a wrong code, then French.
  ASSERT_TRUE(pump_until_page(view(), "!document.getElementById('connect').hidden"));
  EXPECT_EQ(text("#connect h1"), "Connect to Pellcove");
  EXPECT_EQ(text("footer"),
            "Pellcove Desktop sends files only to the Pellcove account you connected. It never contacts "
            "clients. v0.3.0");
  screenshot("pairing-en");
  run_js(view(), R"js(
    document.getElementById('code').value = 'WRNG-0000';
    document.querySelector('#pairForm button[type=submit]').click();
    return null;)js");
  ASSERT_TRUE(pump_until_page(view(), "document.getElementById('pairError').textContent !== ''"));
  EXPECT_EQ(text("#pairError"), "That code is wrong, already used or expired. Create a new one in Your account.");
  choose_language("fr");
  EXPECT_EQ(text("#connect h1"), "Connexion à Pellcove");
  screenshot("pairing-fr");

  // Work for the connected screen to show: a printed document waiting and
  // two outcomes.
  std::filesystem::create_directories(temp_.path() / "app" / "printed");
  temp_.write("app/printed/2025-03-14_10-00-00.pdf", "%PDF-1.4\n%%EOF\n");
  record_activity(*state_->runtime, {"2025-03-14T09:58:00-04:00", "T4 2024.pdf", "Dupont & Fils", "failed", "network"});
  record_activity(*state_->runtime, {"2025-03-14T10:01:00-04:00", "Avis de cotisation.pdf", "Dupont & Fils", "sent", {}});

  // The right code, with blanks around it as a user may paste it.
  run_js(view(), R"js(
    document.getElementById('code').value = ' ABCD-1234 ';
    document.querySelector('#pairForm button[type=submit]').click();
    return null;)js");
  ASSERT_TRUE(pump_until_page(view(), "!document.getElementById('connected').hidden"));
  EXPECT_EQ(text("#email"), "owner@practice.example");
  EXPECT_TRUE(credentials_->token().has_value());
  ASSERT_TRUE(pump_until_page(view(), "document.getElementById('client').options.length > 0"));
  EXPECT_EQ(run_js(view(), "return document.querySelectorAll('#printed li').length;"), json(1));
  EXPECT_EQ(run_js(view(), "return document.querySelectorAll('#events li.failed').length;"), json(1));

  // One folder through the folder dialog, for the first client.
  const auto folder = temp_.path() / "Scans";
  std::filesystem::create_directories(folder);
  run_js(view(), "document.getElementById('pickFolder').click(); return null;");
  GtkFileChooser* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = shown_folder_dialog()) != nullptr; }));
  // The picker has no title of its own: the desktop shows the program's name.
  EXPECT_EQ(window_title(GTK_WIDGET(dialog)), "Pellcove");
  gtk_file_chooser_set_current_folder(dialog, folder.c_str());
  pump_for(300ms);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until_page(view(), "document.getElementById('pickedPath').textContent !== ''"));
  EXPECT_EQ(text("#pickedPath"), folder.string());
  const json chosen = run_js(view(), R"js(
    const list = document.getElementById('client');
    list.selectedIndex = 0;
    list.dispatchEvent(new Event('change'));
    const chosen = { id: list.value, name: list.options[0].textContent };
    document.getElementById('addFolder').click();
    return chosen;)js");
  ASSERT_TRUE(pump_until_page(view(), "document.querySelectorAll('#folders li').length === 1"));
  EXPECT_EQ(text("#folders .path"), folder.string());
  const auto folders = state_->config->with([](Config& c) { return c.folders; });
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, folder.string());
  EXPECT_EQ(folders[0].client_id, chosen["id"]);
  EXPECT_EQ(folders[0].client_name, chosen["name"]);
  EXPECT_EQ(text("#folders button"), "Ne plus surveiller");
  screenshot("connected-fr");

  choose_language("en");
  EXPECT_EQ(text("#folders button"), "Stop watching");
  EXPECT_EQ(text("#printerStatus"), "The Pellcove printer isn't installed.");
  screenshot("connected-en");

  // A folder whose name is not text (Latin-1, from an old share): the picker
  // refuses it, the page says why, and nothing is picked or added.
  const auto latin1 = temp_.path() / "Re\xE7us partag\xE9s";
  std::filesystem::create_directories(latin1);
  run_js(view(), "document.getElementById('pickFolder').click(); return null;");
  dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = shown_folder_dialog()) != nullptr; }));
  gtk_file_chooser_set_current_folder(dialog, latin1.c_str());
  pump_for(300ms);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until_page(view(), "document.getElementById('addError').textContent !== ''"));
  EXPECT_EQ(text("#addError"),
            "The name of this folder, or of a folder it is in, can't be used: it holds characters that aren't "
            "text. Rename the folder, then choose it again.");
  EXPECT_EQ(text("#pickedPath"), "");
  EXPECT_EQ(run_js(view(), "return document.getElementById('addFolder').disabled;"), json(true));
  EXPECT_EQ(state_->config->with([](Config& c) { return c.folders.size(); }), 1u);

  // The Binder button opens the Binder window; disconnecting shows the
  // pairing screen and forgets the device token.
  run_js(view(), "document.getElementById('openBinder').click(); return null;");
  EXPECT_TRUE(pump_until([this] { return shell_->window("binder") != nullptr; }));
  run_js(view(), "document.getElementById('disconnect').click(); return null;");
  ASSERT_TRUE(pump_until_page(view(), "!document.getElementById('connect').hidden"));
  EXPECT_FALSE(credentials_->token().has_value());

  EXPECT_EQ(run_js(view(), "return window.__problems;"), json::array());
}

// A locked keyring holding the pairing the settings record: the connected
// screen with its notice and no client list; bringing the window forward is
// the user acting; the unlock's event brings the clients.
TEST_F(MainPage, LockedKeyringKeepsThePairingOnScreenUntilTheUnlock) {
  int shown = 0;
  shell_->setup().on_main_window_shown([&] { ++shown; });
  service_.add_device_token("device-token-1");
  credentials_->set_token("device-token-1");
  credentials_->locked = true;
  state_->config->with([](Config& c) {
    c.user_email = "owner@practice.example";
    c.device_id = "device-1";
  });
  webkit_web_view_reload(view());
  ASSERT_TRUE(pump_until_page(view(), "!document.getElementById('connected').hidden && "
                              "!document.getElementById('keyringLocked').hidden"));
  EXPECT_EQ(text("#email"), "owner@practice.example");
  EXPECT_EQ(text("#keyringLocked"),
            "The desktop's keyring is locked, so nothing is sent: scans wait in their folders. Unlock it when "
            "the desktop asks; it asks again each time this window opens.");
  EXPECT_EQ(run_js(view(), "return document.getElementById('client').options.length;"), json(0));
  screenshot("keyring-locked-en");

  shell_->app_handle()->show_main_window();
  ASSERT_TRUE(pump_until([&] { return shown == 1; }));

  credentials_->locked = false;
  shell_->app_handle()->emit(kEventChanged, std::nullopt);
  ASSERT_TRUE(pump_until_page(view(), "document.getElementById('keyringLocked').hidden && "
                              "document.getElementById('client').options.length > 0"));
  EXPECT_EQ(credentials_->token(), "device-token-1");
  EXPECT_EQ(run_js(view(), "return window.__problems;"), json::array());
}

TEST_F(MainPage, EveryControlIsWholeAtTheDefaultSizeInBothLanguages) {
  // The pairing screen: the code field is as wide as allowed, border included.
  ASSERT_TRUE(pump_until_page(view(), "!document.getElementById('connect').hidden"));
  EXPECT_EQ(run_js(view(), "return document.getElementById('code').getBoundingClientRect().width;"), json(220));

  // Paired, with a printed document waiting and the client list loaded.
  service_.add_device_token("device-token-1");
  credentials_->set_token("device-token-1");
  std::filesystem::create_directories(temp_.path() / "app" / "printed");
  temp_.write("app/printed/2025-03-14_10-00-00.pdf", "%PDF-1.4\n%%EOF\n");
  webkit_web_view_reload(view());
  ASSERT_TRUE(pump_until_page(view(), "!document.getElementById('connected').hidden && "
                              "document.querySelectorAll('#printed li select option').length > 1"));
  ASSERT_EQ(run_js(view(), "return [innerWidth, innerHeight];"), json({720, 640}));
  for (const std::string language : {"en", "fr"}) {
    choose_language(language);
    EXPECT_EQ(test::control_problems(view(), {{"window", {".brand", "#lang"}},
                                               {"main", {"#disconnect", "#openBinder", "#pause", "#scanNow",
                                                         "#pickFolder", "#addFolder"}},
                                               {"#printed li", {".printed-row input", ".printed-row select",
                                                                ".printed-row button:not(.link)",
                                                                ".printed-row button.link"}}}),
              json::array())
        << language;
    // Both fields fit beside each other from their bases: the row keeps
    // them and the send button on its first line.
    EXPECT_EQ(run_js(view(), R"js(
      const middle = (e) => { const r = e.getBoundingClientRect(); return Math.round(r.top + r.height / 2); };
      const [name, client, send] = document.querySelectorAll('.printed-row > *');
      return [middle(client) - middle(name), middle(send) - middle(name)];)js"),
              json({0, 0}))
        << language;
    screenshot("printed-720x640-" + language);
  }
}

}  // namespace
}  // namespace pellcove
