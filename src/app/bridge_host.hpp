// The program's end of the invoke bridge, free of any GUI: it reads a page's
// message, refuses what the page may not ask, serves the shell's own services
// (event listeners, the file and folder picker, the clipboard) and hands every other call to
// the dispatcher. The windows' side feeds it the pages' messages and carries
// its replies and the events to the pages.
//
// Everything here runs on the main thread, and replies are given there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "app/bridge.hpp"
#include "core/commands.hpp"
#include "platform/app_handle.hpp"

namespace pellcove {

class Dispatcher;

// A reply owed to a page; called exactly once, on the main thread.
using PageReply = std::function<void(const CommandReply&)>;

struct BridgeHostServices {
  std::shared_ptr<Dispatcher> dispatcher;
  // The handle the commands get as their caller's.
  std::shared_ptr<AppHandle> app;
  CommandAllowList allow_list;
  // Runs a task on the main thread; commands answer on workers.
  std::function<void(std::function<void()>)> to_main;
  // Shows the picker over the window with this label; `chosen` is called on
  // the main thread with the chosen paths, none when it was cancelled.
  std::function<void(std::string_view window, const OpenDialogOptions& options,
                     std::function<void(std::vector<std::string> paths)> chosen)>
      open_dialog;
  // Puts the text on the desktop's clipboard; false when the desktop did not
  // take it (a Wayland compositor refuses a program without the focus).
  std::function<bool(const std::string& text)> write_clipboard;
};

class BridgeHost {
 public:
  explicit BridgeHost(BridgeHostServices services);

  // A message from the page at `page_address` in the window `window`;
  // `message` is empty when what the page sent could not be read as text.
  void receive(std::string_view window, std::string_view page_address,
               std::optional<std::string_view> message, PageReply reply);

  // The window's document was replaced or the window closed: its listeners
  // are gone with it.
  void forget_listeners(std::string_view window);

  // The windows, in label order, with a listener for `event`.
  std::vector<std::string> windows_listening_to(std::string_view event) const;

 private:
  void run_shell_command(std::string_view window, const BridgeCall& call, PageReply reply);

  BridgeHostServices services_;
  // window label -> listener id -> event
  std::map<std::string, std::map<std::uint32_t, std::string>, std::less<>> listeners_;
};

}  // namespace pellcove
