#include "shell/tray_icon.hpp"

#include <gio/gio.h>

// Last: Xlib defines macros (Status, None, ...) that clash with our names.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace pellcove::gtk {
namespace {

// The indicator, but with GTK's status icon as its stand-in for a missing
// tray host on X11 only. The library makes one whenever no
// StatusNotifierWatcher is on the bus, as on stock GNOME; that icon lives in
// an X11 system tray, and on Wayland it has nowhere to be drawn: GTK then
// complains at start of widgets that were never made, and nothing is shown.
struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent;
};

GtkStatusIcon* (*library_fallback)(AppIndicator*) = nullptr;

GtkStatusIcon* fallback_on_x11_only(AppIndicator* indicator) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default()) && library_fallback) return library_fallback(indicator);
#endif
  (void)indicator;
  return nullptr;
}

void tray_indicator_class_init(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  library_fallback = indicator_class->fallback;
  indicator_class->fallback = fallback_on_x11_only;
}

GType tray_indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "PellcoveTrayIndicator", sizeof(TrayIndicatorClass), tray_indicator_class_init,
      sizeof(TrayIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

constexpr const char* kItemId = "pellcove-id";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// A tray host that does not answer within this is as good as absent.
constexpr int kProbeTimeoutMs = 1000;

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs,
      nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

bool TrayIcon::host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool present = false;
  // Asking the name first spares the bus from starting a watcher on demand.
  if (name_has_owner(bus, kWatcher)) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kProbeTimeoutMs, nullptr, nullptr);
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return present;
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const std::optional<std::filesystem::path>& icon_png,
                                                   std::span<const TrayItem> items,
                                                   std::string_view tooltip, OnMenu on_menu) {
  if (!icon_png) return fail("bundled icon");
  // The host looks the icon up by name in the file's folder.
  const std::string icon_name = icon_png->stem().string();
  const std::string icon_folder = icon_png->parent_path().string();

  std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(on_menu)));
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.label).c_str());
    g_object_set_data_full(G_OBJECT(entry), kItemId, g_strdup(std::string(item.id).c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), entry);
  }
  gtk_widget_show_all(tray->menu_);

  // As app_indicator_new_with_path makes it, of the type above.
  tray->indicator_ = APP_INDICATOR(g_object_new(tray_indicator_type(), "id", icon_name.c_str(), "category",
                                                "ApplicationStatus", "icon-name", icon_name.c_str(),
                                                "icon-theme-path", icon_folder.c_str(), nullptr));
  if (!tray->indicator_) return fail("cannot create the tray icon");
  const std::string title(tooltip);
  app_indicator_set_title(tray->indicator_, title.c_str());
  app_indicator_set_icon_full(tray->indicator_, icon_name.c_str(), title.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

TrayIcon::~TrayIcon() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) gtk_widget_destroy(menu_);
}

void TrayIcon::withdraw() {
  if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
}

void TrayIcon::on_item(GtkMenuItem* item, gpointer tray) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  auto& self = *static_cast<TrayIcon*>(tray);
  if (self.on_menu_ && id) self.on_menu_(id);
}

}  // namespace pellcove::gtk
