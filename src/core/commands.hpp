// What every command answers. The commands themselves are declared, with
// their rows of the command table, by the subsystem they belong to.
#pragma once

#include <string>

#include "core/result.hpp"

namespace pellcove {

struct AppState;

// One reply per call: the result as compact JSON text, or the failure's text
// (as a rule an error code such as "not_connected").
using CommandReply = Result<std::string>;

inline CommandReply null_reply() { return std::string("null"); }

}  // namespace pellcove
