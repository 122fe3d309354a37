// Desktop notifications through libnotify.
#pragma once

#include <memory>
#include <string>

#include "platform/notifier.hpp"

namespace pellcove::gtk {

// Shows notifications on a thread of its own, so that no caller waits for the
// notification server; failures are dropped. Bodies are plain text, escaped
// for servers that read markup.
std::shared_ptr<Notifier> make_desktop_notifier(std::string app_name);

}  // namespace pellcove::gtk
