#include "shell/views.hpp"

#include <gdk/gdk.h>

#include <cstdlib>
#include <optional>

#include "app/bridge.hpp"
#include "app/bridge_host.hpp"
#include "app/pages.hpp"
#include "shell/bridge_script.hpp"
#ifdef PELLCOVE_WEBDRIVER
#include "shell/webdriver/webdriver.hpp"
#endif

// Last: Xlib defines macros (Status, None, ...) that clash with our names.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace pellcove::gtk {
namespace {

// Set once by the benchmark; the shell then reports when the first command
// answer reaches a page.
bool report_first_reply() {
  static const bool report = std::getenv("PELLCOVE_REPORT_FIRST_REPLY") != nullptr;
  return report;
}

// A reply owed to a page: the answer to its post, given on the main thread,
// exactly once.
class PendingReply {
 public:
  explicit PendingReply(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~PendingReply() { g_object_unref(request_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const CommandReply& reply) {
    answer_with_text(request_, reply_envelope(reply), "application/json");
    if (report_first_reply()) {
      static bool reported = false;
      if (!reported) {
        reported = true;
        g_printerr("first reply at %" G_GINT64_FORMAT " us (monotonic)\n", g_get_monotonic_time());
      }
    }
  }

 private:
  WebKitURISchemeRequest* request_;
};

// The call a page posted, or nothing when it has no body or the body cannot
// be read. Reading stops one byte past the longest call, so that the bridge
// refuses a longer one as too long.
std::optional<std::string> posted_call(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[16384];
  bool read = true;
  while (text.size() <= kMaxBridgeMessageBytes) {
    const gssize got = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr);
    if (got < 0) read = false;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  g_object_unref(in);
  if (!read) return std::nullopt;
  return text;
}

std::string_view address_of(WebKitWebView* web_view) {
  const char* uri = webkit_web_view_get_uri(web_view);
  return uri ? std::string_view(uri) : std::string_view();
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !is_own_address(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean swallow_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  return TRUE;
}

// The pages are the program's own screens, not documents to browse: no menu
// of Back, Forward, Reload or links. Inside a text field the editing menu
// stays, with only its editing entries.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

bool is_separator(WebKitContextMenuItem* item) {
  return webkit_context_menu_item_is_separator(item) != FALSE;
}

gboolean edit_menu_only(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                        gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;  // no menu at all
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item)))
      webkit_context_menu_remove(menu, item);
  }
  // No separator at either end or next to another.
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (!is_separator(item)) continue;
    const guint count = webkit_context_menu_get_n_items(menu);
    const bool at_end = i == 0 || i + 1 == count;
    if (at_end || is_separator(webkit_context_menu_get_item_at_position(menu, i + 1)))
      webkit_context_menu_remove(menu, item);
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

struct Views::View {
  Views* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool hide_on_close = false;
};

Views::Views(const AppContext& context, BridgeHost& bridge, const WebStorage& storage)
    : bridge_(bridge), pages_(context) {
  const auto data_dir = storage.data_dir.string();
  const auto cache_dir = storage.cache_dir.string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(web_context_, storage.sandbox ? TRUE : FALSE);
  // Two small local pages: no back-forward cache, no large memory caches.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  pages_.serve_on(web_context_);
  // The pages call the program by posting to their own origin. Script
  // messages would do as well, but WebKit builds a JavaScript context in this
  // process for them and drops it after ten quiet seconds, the main page's
  // refresh period: a new one nearly every refresh, on the main thread.
  pages_.on_bridge_call([this](WebKitURISchemeRequest* request) { on_bridge_call(request); });
#ifdef PELLCOVE_WEBDRIVER
  if (storage.automation) {
    automation_ = true;
    webdriver::allow(web_context_, context.package.version, [this] { return web_view(first_label_); });
  }
#endif

  settings_ = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings_, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  // No script reaches the clipboard through the engine: the hand-off dialog
  // writes through the shell (clipboard.writeText), which learns whether the
  // desktop took the text; the engine's own write claims success either way.
  webkit_settings_set_javascript_can_access_clipboard(settings_, FALSE);
  // Two pages of forms and lists: drawing them on the CPU spares the GL
  // buffers and the memory they hold in both processes.
  webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

Views::~Views() {
  // Windows first: their destroy handlers still need the views' state.
  while (!views_.empty()) gtk_widget_destroy(views_.begin()->second->window);
  g_object_unref(settings_);
  g_object_unref(web_context_);
}

void Views::open(const WindowSettings& settings, int min_width, int min_height) {
  auto view = std::make_unique<View>();
  view->owner = this;
  view->label = std::string(settings.label);

  view->content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(view->content, script);
  webkit_user_script_unref(script);

  // All windows share one web process: each later view is related to the
  // first window's.
  if (views_.empty()) first_label_ = view->label;
  View* first = find(first_label_);
  // A WebDriver session sees only the views made for automation; a related
  // view is made so when the first one is.
  GObject* object = first ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first->web_view,
                                                  "user-content-manager", view->content, "settings",
                                                  settings_, nullptr))
                          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                  "user-content-manager", view->content, "settings",
                                                  settings_, "is-controlled-by-automation",
                                                  automation_ ? TRUE : FALSE, nullptr));
  view->web_view = WEBKIT_WEB_VIEW(object);
  g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view->web_view, "create", G_CALLBACK(refuse_new_view), nullptr);
  g_signal_connect(view->web_view, "script-dialog", G_CALLBACK(swallow_script_dialog), nullptr);
  g_signal_connect(view->web_view, "context-menu", G_CALLBACK(edit_menu_only), nullptr);
  g_signal_connect(view->web_view, "load-changed", G_CALLBACK(on_load_changed), view.get());
  // The web view's minimum is the window's minimum inner size.
  if (min_width > 0 || min_height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(view->web_view), min_width, min_height);

  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(view->window), std::string(settings.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(view->window), settings.width, settings.height);
  gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web_view));
  gtk_widget_show(GTK_WIDGET(view->web_view));
  g_signal_connect(view->window, "delete-event", G_CALLBACK(on_delete), view.get());
  g_signal_connect(view->window, "destroy", G_CALLBACK(on_destroy), view.get());

  webkit_web_view_load_uri(view->web_view, page_address(settings.page).c_str());
  GtkWidget* window = view->window;
  views_.emplace(view->label, std::move(view));
  if (settings.visible) gtk_widget_show(window);
}

void Views::show(std::string_view label) {
  if (View* view = find(label)) gtk_widget_show(view->window);
}

void Views::bring_forward(std::string_view label, const std::string& activation_token) {
  View* view = find(label);
  if (!view) return;
  GtkWidget* window = view->window;
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  guint32 timestamp = GDK_CURRENT_TIME;
  GdkWindow* surface = gtk_widget_get_window(window);
  (void)surface;
#ifdef GDK_WINDOWING_X11
  if (surface && GDK_IS_X11_WINDOW(surface)) {
    // A real time stamp lets the window manager give the focus to a window
    // that no user input of ours asked for (a second launch, a print).
    timestamp = gdk_x11_get_server_time(surface);
    // The launcher shows the launch as going on (a busy pointer) until the
    // program it started says it is over; the second process never will.
    if (!activation_token.empty()) gdk_notify_startup_complete_with_id(activation_token.c_str());
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  // A Wayland compositor lets a window take the focus only with the token
  // that a launcher made for the user's click; without one the window is
  // at most marked as wanting attention. GDK hands the display's token over
  // with the focus request that presenting makes, and uses it up. Set after
  // showing: mapping a window for the first time uses up the display's token
  // too, without a focus request.
  if (surface && GDK_IS_WAYLAND_WINDOW(surface) && !activation_token.empty())
    gdk_wayland_display_set_startup_notification_id(gdk_window_get_display(surface),
                                                    activation_token.c_str());
#endif
  gtk_window_present_with_time(GTK_WINDOW(window), timestamp);
}

void Views::hide_on_close(std::string_view label) {
  if (View* view = find(label)) view->hide_on_close = true;
}

void Views::deliver(std::string_view label, const std::string& event, const std::string& payload) {
  View* view = find(label);
  if (!view) return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  // WebKit only reads the arguments (it neither takes nor sinks them): a
  // floating value handed over would be kept for the life of the process,
  // one for every event.
  GVariant* call_arguments = g_variant_ref_sink(g_variant_builder_end(&arguments));
  webkit_web_view_call_async_javascript_function(view->web_view, kDeliverCall, -1, call_arguments,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(call_arguments);
}

GtkWindow* Views::window(std::string_view label) const {
  View* view = find(label);
  return view ? GTK_WINDOW(view->window) : nullptr;
}

WebKitWebView* Views::web_view(std::string_view label) const {
  View* view = find(label);
  return view ? view->web_view : nullptr;
}

Views::View* Views::find(std::string_view label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

Views::View* Views::find(WebKitWebView* web_view) const {
  for (const auto& [label, view] : views_) {
    if (view->web_view == web_view) return view.get();
  }
  return nullptr;
}

void Views::forget(View* view) {
  g_object_unref(view->content);
  bridge_.forget_listeners(view->label);
  auto it = views_.find(view->label);
  if (it != views_.end() && it->second.get() == view) views_.erase(it);
}

void Views::on_bridge_call(WebKitURISchemeRequest* request) {
  auto pending = std::make_shared<PendingReply>(request);
  // The sender is the view the request came from, never what the page says.
  View* view = find(webkit_uri_scheme_request_get_web_view(request));
  if (!view) {
    pending->send(CommandReply(fail("call refused: not a page of the program")));
    return;
  }
  bridge_.receive(view->label, address_of(view->web_view), posted_call(request),
                  [pending](const CommandReply& answer) { pending->send(answer); });
}

void Views::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners; the old one's are gone with it.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* view = static_cast<View*>(data);
  view->owner->bridge_.forget_listeners(view->label);
}

gboolean Views::on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  if (!static_cast<View*>(data)->hide_on_close) return FALSE;
  gtk_widget_hide(window);
  return TRUE;
}

void Views::on_destroy(GtkWidget*, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->owner->forget(view);
}

}  // namespace pellcove::gtk
