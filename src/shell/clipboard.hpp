// The desktop's clipboard, as the pages write to it through the bridge.
#pragma once

#include <string>

namespace pellcove::gtk {

// Puts `text` on the desktop's clipboard and answers whether the desktop
// took it: a Wayland compositor refuses, after the fact, a program none of
// whose windows has the keyboard focus, and the user would then paste what
// the clipboard held before. On the main thread; waits for one round trip
// to the display.
bool write_clipboard_text(const std::string& text);

}  // namespace pellcove::gtk
