#include "shell/shell.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "app/bridge.hpp"
#include "app/dispatch.hpp"
#include "core/settings.hpp"
#include "shell/bridge_script.hpp"

namespace pellcove::gtk {
namespace {

// Set once by the benchmark; the shell then reports when the first command
// answer reaches a page.
bool report_first_reply() {
  static const bool report = std::getenv("PELLCOVE_REPORT_FIRST_REPLY") != nullptr;
  return report;
}

bool is_own_address(const char* uri) {
  if (!uri) return false;
  const std::string_view text(uri);
  return text.starts_with(kPageOrigin) && text.size() > kPageOrigin.size() &&
         text[kPageOrigin.size()] == '/';
}

std::string page_address(std::string_view page) {
  return std::string(kPageOrigin) + "/" + std::string(page);
}

// Shows, un-minimises and focuses a window; none of the steps can fail.
void bring_forward(GtkWidget* window) {
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  guint32 timestamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // A real time stamp lets the window manager give the focus to a window
  // that no user input of ours asked for (a second launch, a print).
  GdkWindow* surface = gtk_widget_get_window(window);
  if (surface && GDK_IS_X11_WINDOW(surface)) timestamp = gdk_x11_get_server_time(surface);
#endif
  gtk_window_present_with_time(GTK_WINDOW(window), timestamp);
}

// A reply owed to a page; sent on the main thread, exactly once.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const CommandReply& reply) {
    const std::string envelope = reply_envelope(reply);
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    if (report_first_reply()) {
      static bool reported = false;
      if (!reported) {
        reported = true;
        g_printerr("first reply at %" G_GINT64_FORMAT " us (monotonic)\n", g_get_monotonic_time());
      }
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

namespace {

// The thread that runs GTK: the one that made the first shell.
std::thread::id main_thread_id;

}  // namespace

void run_on_main(std::function<void()> task) {
  if (std::this_thread::get_id() == main_thread_id) {
    task();
    return;
  }
  // Not g_main_context_invoke: from a worker it may run the task right there
  // whenever the main thread is between two iterations of its loop.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct View {
  Shell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content = nullptr;
  gulong message_handler = 0;
  bool hide_on_close = false;
  std::map<std::uint32_t, std::string> listeners;  // listener id -> event
};

struct Shell::Impl {
  std::weak_ptr<Shell> self;
  AppContext context;
  std::shared_ptr<Dispatcher> dispatcher;
  ShellOptions shell_options;
  WebKitWebContext* web_context = nullptr;
  WebKitSettings* settings = nullptr;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(std::string_view)> on_menu;

  explicit Impl(const AppContext& app_context) : context(app_context) {}

  View* find(std::string_view label) const {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }

  void make_web_context();
  View* make_view(std::string_view label, std::string_view page, std::string_view title, int width,
                  int height);
  void forget_view(View* view);
  void on_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply);
  void run_shell_command(View& view, const BridgeCall& call, std::shared_ptr<PendingReply> pending);
  void open_dialog(View& view, const OpenDialogOptions& options,
                   std::shared_ptr<PendingReply> pending);
  void deliver(const std::string& event, const std::string& payload);
  void open_binder();
};

// ---- Private scheme -------------------------------------------------------

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* impl = static_cast<const Shell::Impl*>(data);
  const AssetTable& assets = *impl->context.assets;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> bytes;
  std::string key = path ? path : "";
  if (is_own_address(uri)) bytes = assets.get(key);
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(bytes->size());
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const std::string type(content_type_for(key));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", (type + "; charset=utf-8").c_str());
  if (is_page(key)) {
    const auto policy = page_security_policy(impl->context.security_policy, assets, key);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// ---- Web view policy ------------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!is_own_address(webkit_uri_request_get_uri(request))) {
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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners; the old one's are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<View*>(data)->listeners.clear();
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  if (!static_cast<View*>(data)->hide_on_close) return FALSE;
  gtk_widget_hide(window);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->impl->forget_view(view);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->impl->on_message(*view, value, reply);
  return TRUE;
}

}  // namespace

// ---- Windows and views ----------------------------------------------------

void Shell::Impl::make_web_context() {
  const auto data_dir = (shell_options.app_dir / "webview").string();
  const auto cache_dir = (shell_options.cache_dir / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(web_context, shell_options.web_sandbox ? TRUE : FALSE);
  // Two small local pages: no back-forward cache, no large memory caches.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context, std::string(kScheme).c_str(), serve_asset,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());

  settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Two pages of forms and lists: drawing them on the CPU spares the GL
  // buffers and the memory they hold in both processes.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

View* Shell::Impl::make_view(std::string_view label, std::string_view page, std::string_view title,
                             int width, int height) {
  auto view = std::make_unique<View>();
  view->impl = this;
  view->label = std::string(label);

  view->content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(view->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      view->content, kBridgeHandlerName, nullptr);
  view->message_handler = g_signal_connect(
      view->content,
      (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
      G_CALLBACK(on_script_message), view.get());

  // Both windows share one web process: the Binder's view is related to the
  // main window's.
  View* main = find(context.main_window.label);
  GObject* object = main ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->web_view,
                                                 "user-content-manager", view->content, "settings",
                                                 settings, nullptr))
                         : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                 "user-content-manager", view->content, "settings",
                                                 settings, nullptr));
  view->web_view = WEBKIT_WEB_VIEW(object);
  g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view->web_view, "create", G_CALLBACK(refuse_new_view), nullptr);
  g_signal_connect(view->web_view, "script-dialog", G_CALLBACK(swallow_script_dialog), nullptr);
  g_signal_connect(view->web_view, "load-changed", G_CALLBACK(on_load_changed), view.get());

  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(view->window), std::string(title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(view->window), width, height);
  gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web_view));
  gtk_widget_show(GTK_WIDGET(view->web_view));
  g_signal_connect(view->window, "delete-event", G_CALLBACK(on_delete), view.get());
  g_signal_connect(view->window, "destroy", G_CALLBACK(on_destroy), view.get());

  webkit_web_view_load_uri(view->web_view, page_address(page).c_str());
  View* raw = view.get();
  views.emplace(view->label, std::move(view));
  return raw;
}

void Shell::Impl::forget_view(View* view) {
  g_signal_handler_disconnect(view->content, view->message_handler);
  webkit_user_content_manager_unregister_script_message_handler(view->content, kBridgeHandlerName);
  g_object_unref(view->content);
  auto it = views.find(view->label);
  if (it != views.end() && it->second.get() == view) views.erase(it);
}

void Shell::Impl::open_binder() {
  if (View* binder = find(kBinderLabel)) {
    bring_forward(binder->window);
    return;
  }
  View* binder = make_view(kBinderLabel, kBinderPage, kBinderTitle, kBinderWidth, kBinderHeight);
  // The web view's minimum is the window's minimum inner size.
  gtk_widget_set_size_request(GTK_WIDGET(binder->web_view), kBinderMinWidth, kBinderMinHeight);
  gtk_widget_show(binder->window);
}

// ---- Invoke bridge --------------------------------------------------------

void Shell::Impl::on_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only our own pages speak to the program.
  if (!is_own_address(webkit_web_view_get_uri(view.web_view))) {
    pending->send(CommandReply(fail("call refused: not a page of the program")));
    return;
  }
  if (!jsc_value_is_string(value)) {
    pending->send(CommandReply(fail("invalid call: not a string")));
    return;
  }
  char* text = jsc_value_to_string(value);
  auto parsed = read_bridge_call(text);
  g_free(text);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    pending->send(CommandReply(fail(*error)));
    return;
  }
  auto& call = std::get<BridgeCall>(parsed);
  if (is_shell_command(call.cmd)) {
    run_shell_command(view, call, std::move(pending));
    return;
  }
  auto shell = self.lock();
  const bool known = dispatcher->dispatch(
      call.cmd, std::move(call.args), Caller{shell},
      [pending](CommandReply answer) mutable {
        // Answered on a worker; the page is spoken to on the main thread only.
        run_on_main([owed = std::move(pending), answer = std::move(answer)] { owed->send(answer); });
      });
  if (!known) pending->send(CommandReply(fail(Dispatcher::unknown_command_text(call.cmd))));
}

void Shell::Impl::run_shell_command(View& view, const BridgeCall& call,
                                    std::shared_ptr<PendingReply> pending) {
  if (!context.allow_list.allows(call.cmd, view.label)) {
    pending->send(CommandReply(fail(not_allowed_text(call.cmd, view.label))));
    return;
  }
  if (call.cmd == kListenCommand) {
    auto request = read_listen_request(call.args);
    if (auto* error = std::get_if<std::string>(&request)) return pending->send(CommandReply(fail(*error)));
    auto& listen = std::get<ListenRequest>(request);
    view.listeners[listen.id] = std::move(listen.event);
    pending->send(null_reply());
  } else if (call.cmd == kUnlistenCommand) {
    auto request = read_unlisten_request(call.args);
    if (auto* error = std::get_if<std::string>(&request)) return pending->send(CommandReply(fail(*error)));
    view.listeners.erase(std::get<std::uint32_t>(request));
    pending->send(null_reply());
  } else if (call.cmd == kOpenDialogCommand) {
    auto dialog = read_open_dialog_options(call.args);
    if (auto* error = std::get_if<std::string>(&dialog)) return pending->send(CommandReply(fail(*error)));
    open_dialog(view, std::get<OpenDialogOptions>(dialog), std::move(pending));
  } else {
    pending->send(CommandReply(fail(not_allowed_text(call.cmd, view.label))));
  }
}

namespace {

struct DialogCall {
  OpenDialogOptions options;
  std::shared_ptr<PendingReply> pending;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
      if (char* path = g_file_get_path(G_FILE(item->data))) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  call->pending->send(open_dialog_reply(call->options, paths));
  g_object_unref(dialog);
}

}  // namespace

void Shell::Impl::open_dialog(View& view, const OpenDialogOptions& options,
                              std::shared_ptr<PendingReply> pending) {
  const auto action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title ? options.title->c_str() : nullptr, GTK_WINDOW(view.window), action, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple ? TRUE : FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* call = new DialogCall{options, std::move(pending)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- Events ---------------------------------------------------------------

void Shell::Impl::deliver(const std::string& event, const std::string& payload) {
  for (auto& [label, view] : views) {
    bool listening = false;
    for (const auto& [id, name] : view->listeners) listening = listening || name == event;
    if (!listening) continue;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(view->web_view, kDeliverCall, -1,
                                                   g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

// ---- Shell ----------------------------------------------------------------

Shell::Shell() = default;

Shell::~Shell() {
  if (!impl_) return;
  // Windows first: their destroy handlers still need the shell's state.
  while (!impl_->views.empty()) gtk_widget_destroy(impl_->views.begin()->second->window);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  g_object_unref(impl_->settings);
  g_object_unref(impl_->web_context);
}

std::shared_ptr<Shell> Shell::create(const AppContext& context,
                                     std::shared_ptr<Dispatcher> dispatcher, ShellOptions options) {
  main_thread_id = std::this_thread::get_id();
  std::shared_ptr<Shell> shell(new Shell());
  shell->impl_ = std::make_unique<Impl>(context);
  Impl& impl = *shell->impl_;
  impl.self = shell;
  impl.dispatcher = std::move(dispatcher);
  impl.shell_options = std::move(options);
  impl.make_web_context();

  if (context.window_icon) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, context.window_icon->data(), context.window_icon->size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  const WindowSettings& main = context.main_window;
  View* view = impl.make_view(main.label, main.page, main.title, main.width, main.height);
  if (main.visible) gtk_widget_show(view->window);
  return shell;
}

void Shell::show_main_window() {
  run_on_main([weak = impl_->self] {
    if (auto shell = weak.lock()) {
      if (View* main = shell->impl_->find(shell->impl_->context.main_window.label))
        bring_forward(main->window);
    }
  });
}

void Shell::open_binder_window() {
  run_on_main([weak = impl_->self] {
    if (auto shell = weak.lock()) shell->impl_->open_binder();
  });
}

void Shell::emit(std::string_view event, std::optional<std::string> payload_json) {
  run_on_main([weak = impl_->self, name = std::string(event),
               payload = payload_json.value_or("null")] {
    if (auto shell = weak.lock()) shell->impl_->deliver(name, payload);
  });
}

std::filesystem::path Shell::app_dir() { return impl_->shell_options.app_dir; }

std::shared_ptr<AppHandle> Shell::app_handle() { return impl_->self.lock(); }

void Shell::manage_state(std::shared_ptr<AppState> state) {
  impl_->dispatcher->set_state(std::move(state));
}

namespace {

void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pellcove-id"));
  if (impl->on_menu && id) impl->on_menu(id);
}

}  // namespace

std::optional<std::string> Shell::build_tray(std::span<const TrayItem> items,
                                             std::string_view tooltip,
                                             std::function<void(std::string_view id)> on_menu) {
  if (!impl_->context.window_icon) return std::string("bundled icon");
  // The tray host reads the icon from a file: the bundled one, written into
  // the program's private runtime folder.
  constexpr std::string_view kIconName = "pellcove-desktop";
  const auto icon_file = impl_->shell_options.runtime_dir / (std::string(kIconName) + ".png");
  const auto& icon = *impl_->context.window_icon;
  if (auto error = write_file_atomic(
          icon_file, std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size())))
    return "bundled icon: " + *error;

  impl_->on_menu = std::move(on_menu);
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.label).c_str());
    g_object_set_data_full(G_OBJECT(entry), "pellcove-id", g_strdup(std::string(item.id).c_str()),
                           g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), entry);
  }
  gtk_widget_show_all(impl_->menu);

  const std::string icon_dir = impl_->shell_options.runtime_dir.string();
  impl_->indicator = app_indicator_new_with_path("pellcove-desktop", std::string(kIconName).c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon_dir.c_str());
  if (!impl_->indicator) return std::string("cannot create the tray icon");
  const std::string title(tooltip);
  app_indicator_set_title(impl_->indicator, title.c_str());
  app_indicator_set_icon_full(impl_->indicator, std::string(kIconName).c_str(), title.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::nullopt;
}

bool Shell::has_main_window() { return impl_->find(impl_->context.main_window.label) != nullptr; }

void Shell::hide_main_window_on_close() {
  if (View* main = impl_->find(impl_->context.main_window.label)) main->hide_on_close = true;
}

void Shell::show_main_window_plainly() {
  if (View* main = impl_->find(impl_->context.main_window.label)) gtk_widget_show(main->window);
}

GtkWindow* Shell::window(std::string_view label) const {
  View* view = impl_->find(label);
  return view ? GTK_WINDOW(view->window) : nullptr;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  View* view = impl_->find(label);
  return view ? view->web_view : nullptr;
}

}  // namespace pellcove::gtk
