#include "shell/clipboard.hpp"

#include <gtk/gtk.h>

namespace pellcove::gtk {

bool write_clipboard_text(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // The compositor answers a refused offer by cancelling it, and GDK then
  // gives up the ownership it took at once; after a round trip either that
  // answer has come or the offer stands. An X server takes the ownership, or
  // refuses it, at once.
  gdk_display_sync(display);
  return gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) != nullptr;
}

}  // namespace pellcove::gtk
