// The commands of the printed documents waiting to be sent.
#pragma once

#include <string>

#include "core/command_table.hpp"

namespace pellcove {

CommandReply send_printed(AppState& state, std::string id, std::string client_id,
                          std::string client_name, std::string name);
CommandReply discard_printed(AppState& state, std::string id);

inline constexpr std::array kPrintedCommands = {
    command<&send_printed>("send_printed", {"id", "clientId", "clientName", "name"}),
    local(command<&discard_printed>("discard_printed", {"id"})),
};

}  // namespace pellcove
