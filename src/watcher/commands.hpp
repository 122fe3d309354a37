// The commands of the watched folders and the scanner.
#pragma once

#include <string>

#include "core/command_table.hpp"

namespace pellcove {

// Saves the settings, rewatches the folders and wakes the scanner before replying with a snapshot;
// a path that is not whole or is lossy is refused first.
CommandReply add_folder(AppState& state, std::string path, std::string client_id,
                        std::string client_name);
CommandReply remove_folder(AppState& state, std::string path);
// Only wakes the scanner; the reply carries nothing.
CommandReply scan_now(AppState& state);

inline constexpr std::array kWatcherCommands = {
    local(command<&add_folder>("add_folder", {"path", "clientId", "clientName"})),
    local(command<&remove_folder>("remove_folder", {"path"})),
    local(command<&scan_now>("scan_now")),
};

}  // namespace pellcove
