// The file and folder picker a page opens through the bridge.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "app/bridge.hpp"

namespace pellcove::gtk {

// Shows the native picker, modal over `parent`; `chosen` is called once with
// the chosen paths, none when it was cancelled.
void open_file_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::function<void(std::vector<std::string> paths)> chosen);

}  // namespace pellcove::gtk
