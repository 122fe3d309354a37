// The commands of pairing and the client list.
#pragma once

#include <string>

#include "core/command_table.hpp"

namespace pellcove {

CommandReply pair(AppState& state, std::string code);
CommandReply disconnect(AppState& state);
CommandReply list_clients(AppState& state);

inline constexpr std::array kApiCommands = {
    command<&pair>("pair", {"code"}),
    local(command<&disconnect>("disconnect")),
    command<&list_clients>("list_clients"),
};

}  // namespace pellcove
