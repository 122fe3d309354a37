// The state snapshot of the running program: what `get_state` and the main
// window's state-changing commands answer.
#pragma once

#include "core/state.hpp"

namespace pellcove {

StateSnapshot build_snapshot(AppState& state);

}  // namespace pellcove
