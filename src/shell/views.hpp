// The program's windows, each holding one web view with one of the embedded
// pages: the web context they share, what a page may do (navigate only within
// the pages' origin, open no window, show no script dialog, no context menu
// but the editing one of a text field), and the GTK end of the invoke bridge,
// which hands the pages' messages to the bridge host and carries events to
// the pages.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "shell/page_server.hpp"

namespace pellcove {

class BridgeHost;

namespace gtk {

// The Binder window opens shown; its page never gets smaller than the least size.
inline constexpr WindowSettings kBinderWindow = {"binder", "binder.html", "Pellcove Binder", 1280, 800, true};
inline constexpr int kBinderMinWidth = 900;
inline constexpr int kBinderMinHeight = 560;

// Where the web views keep their data and caches, whether their web process
// runs in WebKit's sandbox, and whether a WebDriver session may drive them
// (heeded only by test builds).
struct WebStorage {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  bool sandbox = true;
  bool automation = false;
};

class Views {
 public:
  // Ready to open windows; `bridge` must outlive the views.
  Views(const AppContext& context, BridgeHost& bridge, const WebStorage& storage);
  // Destroys every window.
  ~Views();
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;

  // Makes the window, shown when `settings.visible`, and starts loading its
  // page; the page never gets smaller than the least size given. Every
  // window after the first shares the first one's web process.
  void open(const WindowSettings& settings, int min_width = 0, int min_height = 0);
  // Whether the window with this label exists.
  bool has(std::string_view label) const { return find(label) != nullptr; }
  // Shows the window.
  void show(std::string_view label);
  // Shows the window, un-minimises and focuses it. `activation_token` is
  // the desktop's leave to take the focus that came with the request (a
  // launcher's token for a second launch), empty when none came.
  void bring_forward(std::string_view label, const std::string& activation_token = {});
  // From now on, closing the window hides it; otherwise closing destroys it.
  void hide_on_close(std::string_view label);
  // Sends the event to the page of the window; `payload` is JSON text.
  void deliver(std::string_view label, const std::string& event, const std::string& payload);

  // The window and web view with this label, or null.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

 private:
  struct View;

  View* find(std::string_view label) const;
  void forget(View* view);
  View* find(WebKitWebView* web_view) const;
  void on_bridge_call(WebKitURISchemeRequest* request);

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer view);
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer view);
  static void on_destroy(GtkWidget*, gpointer view);

  BridgeHost& bridge_;
  PageServer pages_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  bool automation_ = false;
  std::string first_label_;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views_;
};

}  // namespace gtk
}  // namespace pellcove
