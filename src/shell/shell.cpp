/*
 * Owns the desktop side of the program: the views, the bridge host, the tray icon and the
 * application handle, all built in a fixed order by create. Other threads reach the shell only
 * through Handle, which queues work on the main thread and drops it once the shell is gone. Setup
 * exposes chosen internals of the shell to the setup routine: the tray, the main window's
 * behaviour, withdrawal and session end. Termination signals run the session-end callback from the
 * main loop.
 */
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <mutex>

#include "app/bridge_host.hpp"
#include "app/dispatch.hpp"
#include "core/settings.hpp"
#include "shell/clipboard.hpp"
#include "shell/dialogs.hpp"
#include "shell/tray_icon.hpp"
#include "shell/views.hpp"

namespace pellcove::gtk {
namespace {

// Used both as the application name shown by the desktop and as the window class, so both name the
// program the same way.
constexpr const char* kDesktopName = "Pellcove";

// Every window without an icon of its own shows the bundled one.
void set_default_window_icon(std::span<const unsigned char> png) {
  // The loader must be closed even when a write fails. On that path the close result is ignored
  // and no default icon is set.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

void name_program(std::string_view identifier) {
  // Only the first call takes effect; a later call with another identifier changes nothing.
  static std::once_flag named;
  std::call_once(named, [identifier] {
    g_set_prgname(std::string(identifier).c_str());
    g_set_application_name(kDesktopName);
  });
}

bool open_display(int* argc, char*** argv) {
  // GTK derives a class of its own from the program's name while it reads
  // its options; ours replaces it after that and before the display opens.
  if (!gtk_parse_args(argc, argv)) return false;
  gdk_set_program_class(kDesktopName);
  return gtk_init_check(argc, argv) != FALSE;
}

// The application handle: any thread may call it; the work is done on the
// main thread, and only while the shell lives.
class Shell::Handle final : public AppHandle {
 public:
  // The pointer to the shell is weak, so handles held by the bridge or by setup do not keep the
  // shell alive.
  Handle(MainThread main_thread, std::weak_ptr<Shell> shell)
      : main_thread_(main_thread), shell_(std::move(shell)) {}

  // An empty token means no launcher's token comes with the request.
  void show_main_window() override { show_main_window_for(std::string()); }
  void show_main_window_for(std::string activation_token) {
    on_main([token = std::move(activation_token)](Shell& shell) { shell.show_main_window(true, token); });
  }
  void open_binder_window() override {
    on_main([](Shell& shell) { shell.open_binder(); });
  }
  void emit(std::string_view event, std::optional<std::string> payload_json) override {
    // An event without a payload reaches the pages as the JSON text null.
    on_main([name = std::string(event), payload = payload_json.value_or("null")](Shell& shell) {
      shell.deliver(name, payload);
    });
  }

 private:
  template <class Work>
  void on_main(Work work) {
    // The shell is looked up when the task runs on the main thread, not when it is queued, so work
    // queued just before the shell ends is skipped.
    main_thread_.run([shell = shell_, work = std::move(work)] {
      if (auto alive = shell.lock()) work(*alive);
    });
  }

  MainThread main_thread_;
  std::weak_ptr<Shell> shell_;
};

// Holds a plain reference to the shell; the shell owns it through setup_, so it never outlives the
// shell.
class Shell::Setup final : public SetupShell {
 public:
  explicit Setup(Shell& shell) : shell_(shell) {}

  std::filesystem::path app_dir() override { return shell_.options_.app_dir; }
  std::shared_ptr<AppHandle> app_handle() override { return shell_.handle_; }
  void manage_state(std::shared_ptr<AppState> state) override {
    shell_.dispatcher_->set_state(std::move(state));
  }
  Result<void> build_tray(std::span<const TrayItem> items, std::string_view tooltip,
                          std::function<void(std::string_view id)> on_menu) override {
    auto tray = TrayIcon::create(shell_.icon_file_, items, tooltip, std::move(on_menu));
    // On failure tray_ keeps what it held and the error goes back to the setup routine.
    if (!tray) return fail(tray.error());
    shell_.tray_ = std::move(*tray);
    return {};
  }
  bool tray_has_host() override { return TrayIcon::host_present(); }
  bool has_main_window() override { return shell_.views_->has(main_label()); }
  void hide_main_window_on_close() override { shell_.views_->hide_on_close(main_label()); }
  void show_main_window_plainly() override { shell_.show_main_window(false); }
  void on_main_window_shown(std::function<void()> shown) override {
    // Called only when the window is brought forward, not on a plain show.
    shell_.main_window_shown_ = std::move(shown);
  }
  void withdraw() override { shell_.withdraw(); }
  void on_session_end(std::function<void()> end) override { shell_.end_with_session(std::move(end)); }

 private:
  std::string_view main_label() const { return shell_.context_.main_window.label; }

  Shell& shell_;
};

// A plain show comes from setup. A bring-forward comes through the handle, for example when a
// second launch passes its token to launch_answer, which calls show_main_window_for, which shows
// the window with the token and then runs main_window_shown_.
void Shell::show_main_window(bool bring_forward, const std::string& activation_token) {
  const auto label = context_.main_window.label;
  if (!bring_forward) {
    views_->show(label);
    return;
  }
  views_->bring_forward(label, activation_token);
  if (main_window_shown_) main_window_shown_();
}

void Shell::withdraw() {
  // Hides every toplevel, including pickers and the binder, not only the main window.
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window; window = window->next) gtk_widget_hide(GTK_WIDGET(window->data));
  g_list_free(windows);
  if (tray_) tray_->withdraw();
  // Flushing first sends the hides to the display server before the bus connection goes away.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  // The tray host drops the item, and the bus every name of the program,
  // once the connection is gone; what is queued on it goes out first.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

void Shell::end_with_session(std::function<void()> end) {
  session_end_ = std::move(end);
  // Each signal is watched through the main loop, so the callback runs on the main thread.
  // G_SOURCE_CONTINUE keeps the watch, so a repeated signal calls it again.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // Started with the signal ignored (nohup): it stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    g_unix_signal_add(
        signal,
        [](gpointer shell) -> gboolean {
          // Before on_session_end has been given a callback, a signal does nothing.
          if (auto& ending = static_cast<Shell*>(shell)->session_end_) ending();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

Shell::Shell(const AppContext& context, std::shared_ptr<Dispatcher> dispatcher, ShellOptions options)
    : context_(context), options_(std::move(options)), dispatcher_(std::move(dispatcher)) {}

Shell::~Shell() = default;

std::shared_ptr<Shell> Shell::create(const AppContext& context,
                                     std::shared_ptr<Dispatcher> dispatcher, ShellOptions options) {
  std::shared_ptr<Shell> shell(new Shell(context, std::move(dispatcher), std::move(options)));
  // The handle needs a weak_ptr to the shell, so the shared_ptr must exist before the handle is
  // built.
  shell->handle_ = std::make_shared<Handle>(shell->main_thread_, shell);
  shell->setup_ = std::make_unique<Setup>(*shell);
  // The bridge is owned by the shell, so its callbacks take a raw pointer; a strong pointer would
  // make the shell keep itself alive through its own member.
  Shell* self = shell.get();
  shell->bridge_ = std::make_unique<BridgeHost>(BridgeHostServices{
      shell->dispatcher_,
      shell->handle_,
      context.allow_list,
      [main_thread = shell->main_thread_](std::function<void()> task) { main_thread.run(std::move(task)); },
      [self](std::string_view window, const OpenDialogOptions& dialog,
             std::function<void(std::vector<std::string>)> chosen) {
        open_file_dialog(self->window(window), dialog, std::move(chosen));
      },
      write_clipboard_text,
  });
  // Views are built after the bridge because they hold a reference to it.
  shell->views_ = std::make_unique<Views>(
      context, *shell->bridge_,
      WebStorage{shell->options_.app_dir / "webview", shell->options_.cache_dir / "webview",
                 shell->options_.web_sandbox, shell->options_.automation});

  // The default icon is set before any window opens, so the main window opened below picks it up.
  set_default_window_icon(context.window_icon);
  // Also where the display was opened without open_display.
  gdk_set_program_class(kDesktopName);
  // The tray host and the notification server read the icon from a file.
  const auto file = shell->options_.runtime_dir / (std::string(context.identifier) + ".png");
  const auto png = context.window_icon;
  // When the write fails, icon_file_ stays empty; main then passes an empty path to the notifier,
  // which shows no icon.
  if (write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size())))
    shell->icon_file_ = file;
  // The main window opens last, once the bridge, views and icon it relies on exist.
  shell->views_->open(context.main_window);
  return shell;
}

std::shared_ptr<AppHandle> Shell::app_handle() const { return handle_; }

std::optional<std::filesystem::path> Shell::icon_file() const { return icon_file_; }

std::function<void(std::string)> Shell::launch_answer() const {
  return [handle = handle_](std::string activation_token) {
    handle->show_main_window_for(std::move(activation_token));
  };
}

SetupShell& Shell::setup() { return *setup_; }

void Shell::end_launch_feedback() {
  GtkWindow* main = views_->window(context_.main_window.label);
  // A start that leaves the main window hidden ends the launcher's busy feedback here, since no
  // window shown at launch will end it.
  if (!main || !gtk_widget_get_visible(GTK_WIDGET(main))) gdk_notify_startup_complete();
}

GtkWindow* Shell::window(std::string_view label) const { return views_->window(label); }

WebKitWebView* Shell::web_view(std::string_view label) const { return views_->web_view(label); }

void Shell::open_binder() {
  // An open binder is brought forward instead of opening a second one.
  if (views_->has(kBinderWindow.label)) return views_->bring_forward(kBinderWindow.label);
  views_->open(kBinderWindow, kBinderMinWidth, kBinderMinHeight);
}

void Shell::deliver(const std::string& event, const std::string& payload) {
  // Only windows whose pages listen to this event, as the bridge records them, receive it.
  for (const auto& window : bridge_->windows_listening_to(event)) views_->deliver(window, event, payload);
}

}  // namespace pellcove::gtk
