// The state snapshot of the running program: what `get_state` and the main
// window's state-changing commands answer.
#pragma once

#include "core/commands.hpp"
#include "core/state.hpp"

namespace pellcove {

StateSnapshot build_snapshot(AppState& state);

// The snapshot as the reply of a command.
CommandReply snapshot_reply(AppState& state);

}  // namespace pellcove
