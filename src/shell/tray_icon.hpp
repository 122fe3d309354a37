// The tray icon with its menu, through the AppIndicator interface. The tray
// host reads the icon from a file: the bundled one, which the shell writes
// into the program's private runtime folder.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/tray.hpp"
#include "core/result.hpp"

namespace pellcove::gtk {

class TrayIcon {
 public:
  using OnMenu = std::function<void(std::string_view id)>;

  // Shows the icon in `icon_png` with `items` as its menu; `on_menu` gets the
  // id of the chosen item on the main thread.
  static Result<std::unique_ptr<TrayIcon>> create(const std::optional<std::filesystem::path>& icon_png,
                                                  std::span<const TrayItem> items,
                                                  std::string_view tooltip, OnMenu on_menu);
  ~TrayIcon();
  // Takes the icon out of the tray (and the stand-in icon off an X11 tray).
  void withdraw();
  // Whether a tray host on the session bus shows tray icons now: a
  // StatusNotifierWatcher is there and a host has registered with it.
  static bool host_present();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

 private:
  explicit TrayIcon(OnMenu on_menu) : on_menu_(std::move(on_menu)) {}
  static void on_item(GtkMenuItem* item, gpointer tray);

  OnMenu on_menu_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace pellcove::gtk
