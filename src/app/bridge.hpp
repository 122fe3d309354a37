// What crosses the invoke bridge between a page and the program, free of any
// GUI: the call a page sends, the reply it gets, and which of the shell's own
// services a window may use.
//
// A page's call is the JSON text {"cmd": name, "args": {...}}. The reply is the
// JSON text {"ok": true, "value": <result>} or {"ok": false, "error": "<text>"};
// the page's script turns the second into a rejection with the bare text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "core/commands.hpp"
#include "core/json_record.hpp"

namespace pellcove {

// The longest call a page may send; a page's calls are a few hundred bytes.
inline constexpr std::size_t kMaxBridgeMessageBytes = 1u << 20;

struct BridgeCall {
  std::string cmd;
  // Kept as read, so that a repeated key or the kind of a number can still be refused.
  JsonValue args;
};

// Reads a call; the error text when it is not one.
Result<BridgeCall> read_bridge_call(std::string_view text);

std::string reply_envelope(const CommandReply& reply);

// The shell's own services a page may ask for, by their bridge names.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kOpenDialogCommand = "plugin:dialog|open";
inline constexpr std::string_view kWriteClipboardCommand = "plugin:clipboard|write_text";

bool is_shell_command(std::string_view cmd);
// The refusal of a shell command the window may not call.
std::string not_allowed_text(std::string_view cmd, std::string_view window_label);

struct ListenRequest {
  std::string event;
  std::uint32_t id = 0;
};
Result<ListenRequest> read_listen_request(const JsonValue& args);
Result<std::uint32_t> read_unlisten_request(const JsonValue& args);

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
};
Result<OpenDialogOptions> read_open_dialog_options(const JsonValue& args);
// The text a page puts on the desktop's clipboard.
Result<std::string> read_clipboard_text(const JsonValue& args);
// The refusal of a clipboard write the desktop did not take.
inline constexpr std::string_view kClipboardRefusedText = "clipboard refused: the desktop did not take the text";

// The dialog's answer: null when cancelled, else a path, or a list of paths
// when several could be chosen. A chosen path that is not UTF-8 is refused
// with "folder_name_unusable" (a folder picker) or "file_name_unusable".
CommandReply open_dialog_reply(const OpenDialogOptions& options,
                               const std::vector<std::string>& paths);

}  // namespace pellcove
