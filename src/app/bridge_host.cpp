#include "app/bridge_host.hpp"

#include <utility>

#include "app/dispatch.hpp"
#include "app/pages.hpp"

namespace pellcove {

BridgeHost::BridgeHost(BridgeHostServices services) : services_(std::move(services)) {}

void BridgeHost::receive(std::string_view window, std::string_view page_address,
                         std::optional<std::string_view> message, PageReply reply) {
  // Only our own pages speak to the program.
  if (!is_own_address(page_address))
    return reply(CommandReply(fail("call refused: not a page of the program")));
  if (!message) return reply(CommandReply(fail("invalid call: not a string")));
  auto parsed = read_bridge_call(*message);
  if (!parsed) return reply(fail(parsed.error()));
  auto& call = parsed.value();
  if (is_shell_command(call.cmd)) return run_shell_command(window, call, std::move(reply));

  const bool known = services_.dispatcher->dispatch(
      call.cmd, std::move(call.args), Caller{services_.app},
      [to_main = services_.to_main, reply](CommandReply answer) mutable {
        // Answered on a worker; the page is spoken to on the main thread only.
        // The reply goes there whole: what it holds of the page (the web
        // engine's request) must be let go on that thread too, never by the
        // worker after the page got its answer.
        to_main([reply = std::move(reply), answer = std::move(answer)] { reply(answer); });
      });
  if (!known) reply(CommandReply(fail(Dispatcher::unknown_command_text(call.cmd))));
}

void BridgeHost::run_shell_command(std::string_view window, const BridgeCall& call,
                                   PageReply reply) {
  if (!services_.allow_list.allows(call.cmd, window))
    return reply(CommandReply(fail(not_allowed_text(call.cmd, window))));
  if (call.cmd == kListenCommand) {
    auto request = read_listen_request(call.args);
    if (!request) return reply(fail(request.error()));
    auto& listen = request.value();
    listeners_.try_emplace(std::string(window)).first->second[listen.id] = std::move(listen.event);
    reply(null_reply());
  } else if (call.cmd == kUnlistenCommand) {
    auto request = read_unlisten_request(call.args);
    if (!request) return reply(fail(request.error()));
    if (auto table = listeners_.find(window); table != listeners_.end()) table->second.erase(*request);
    reply(null_reply());
  } else if (call.cmd == kOpenDialogCommand) {
    auto dialog = read_open_dialog_options(call.args);
    if (!dialog) return reply(fail(dialog.error()));
    auto options = dialog.value();
    services_.open_dialog(window, options,
                          [options, reply = std::move(reply)](std::vector<std::string> paths) {
                            reply(open_dialog_reply(options, paths));
                          });
  } else if (call.cmd == kWriteClipboardCommand) {
    auto text = read_clipboard_text(call.args);
    if (!text) return reply(fail(text.error()));
    // The page tells the user to paste only what the clipboard holds.
    const bool taken = services_.write_clipboard && services_.write_clipboard(*text);
    reply(taken ? null_reply() : CommandReply(fail(std::string(kClipboardRefusedText))));
  } else {
    reply(CommandReply(fail(not_allowed_text(call.cmd, window))));
  }
}

void BridgeHost::forget_listeners(std::string_view window) {
  if (auto table = listeners_.find(window); table != listeners_.end()) listeners_.erase(table);
}

std::vector<std::string> BridgeHost::windows_listening_to(std::string_view event) const {
  std::vector<std::string> windows;
  for (const auto& [window, table] : listeners_) {
    for (const auto& [id, name] : table) {
      if (name != event) continue;
      windows.push_back(window);
      break;
    }
  }
  return windows;
}

}  // namespace pellcove
