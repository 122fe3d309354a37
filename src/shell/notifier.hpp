// Desktop notifications through libnotify.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/notifier.hpp"

namespace pellcove::gtk {

// Shows notifications on a thread of its own, so that no caller waits for the
// notification server; failures are dropped. Bodies are plain text, escaped
// for servers that read markup. Each carries the program's icon (a PNG file;
// none when empty) and names its desktop entry, so that the server shows the
// program's icon and name.
std::shared_ptr<Notifier> make_desktop_notifier(std::string app_name, std::filesystem::path icon_png,
                                                std::string desktop_entry);

}  // namespace pellcove::gtk
