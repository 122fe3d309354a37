// What every command answers. The commands themselves are declared, with
// their rows of the command table, by the subsystem they belong to.
#pragma once

#include <string>

namespace pellcove {

struct AppState;

// One reply per call: a result as compact JSON text, or a failure as a bare
// string (as a rule an error code such as "not_connected").
struct CommandReply {
  bool ok = false;
  std::string body;

  static CommandReply json(std::string text) { return {true, std::move(text)}; }
  static CommandReply null() { return {true, "null"}; }
  static CommandReply failure(std::string text) { return {false, std::move(text)}; }
};

// The snapshot answer of the main window's state-changing commands.
CommandReply snapshot_reply(AppState& state);

// The failure of a command whose subsystem is not part of this build yet.
inline constexpr const char* kNotAvailable = "not_available";

}  // namespace pellcove
