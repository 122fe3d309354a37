#include "shell/dialogs.hpp"

#include <memory>

#ifdef PELLCOVE_WEBDRIVER
#include "shell/webdriver/webdriver.hpp"
#endif

namespace pellcove::gtk {
namespace {

using Chosen = std::function<void(std::vector<std::string>)>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Chosen> chosen(static_cast<Chosen*>(data));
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
  (*chosen)(std::move(paths));
  g_object_unref(dialog);
}

}  // namespace

void open_file_dialog(GtkWindow* parent, const OpenDialogOptions& options, Chosen chosen) {
#ifdef PELLCOVE_WEBDRIVER
  if (webdriver::answer_picker(options, chosen)) return;
#endif
  const auto action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  // A picker without a title of its own is called by the program's name. An
  // X11 desktop shows that name for any untitled window by itself; a Wayland
  // one shows an empty title.
  const char* title = options.title ? options.title->c_str() : g_get_application_name();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple ? TRUE : FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Chosen(std::move(chosen)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace pellcove::gtk
