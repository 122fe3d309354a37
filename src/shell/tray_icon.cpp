#include "shell/tray_icon.hpp"

#include "core/settings.hpp"

namespace pellcove::gtk {
namespace {

constexpr std::string_view kIconName = "pellcove-desktop";
constexpr const char* kItemId = "pellcove-id";

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(
    std::optional<std::span<const unsigned char>> png, const std::filesystem::path& runtime_dir,
    std::span<const TrayItem> items, std::string_view tooltip, OnMenu on_menu) {
  if (!png) return fail("bundled icon");
  const std::string icon_name(kIconName);
  const auto icon_file = runtime_dir / (icon_name + ".png");
  if (auto error = write_file_atomic(
          icon_file, std::string_view(reinterpret_cast<const char*>(png->data()), png->size())))
    return fail("bundled icon: " + *error);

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

  tray->indicator_ = app_indicator_new_with_path(icon_name.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 runtime_dir.c_str());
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

void TrayIcon::on_item(GtkMenuItem* item, gpointer tray) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  auto& self = *static_cast<TrayIcon*>(tray);
  if (self.on_menu_ && id) self.on_menu_(id);
}

}  // namespace pellcove::gtk
