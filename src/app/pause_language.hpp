// The application core's own commands: the state snapshot, pause and language.
#pragma once

#include <string>

#include "core/command_table.hpp"

namespace pellcove {

CommandReply get_state(AppState& state);
CommandReply set_paused(AppState& state, bool paused);
CommandReply set_language(AppState& state, std::string language);

inline constexpr std::array kAppCommands = {
    local(command<&get_state>("get_state")),
    local(command<&set_paused>("set_paused", {"paused"})),
    local(command<&set_language>("set_language", {"language"})),
};

}  // namespace pellcove
