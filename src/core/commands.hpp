// What every command answers. The commands themselves are declared, with
// their rows of the command table, by the subsystem they belong to.
#pragma once

#include <concepts>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace pellcove {

struct AppState;

// One reply per call: the result as compact JSON text, or the failure's text
// (as a rule an error code such as "not_connected").
using CommandReply = Result<std::string>;

inline CommandReply null_reply() { return std::string("null"); }

// `value` as the reply: compact, each ill-formed UTF-8 sequence in its text
// written as U+FFFD. Either kind of nlohmann value, so that neither is
// copied into the other on the way.
template <class Json>
  requires std::same_as<Json, nlohmann::json> || std::same_as<Json, nlohmann::ordered_json>
CommandReply json_reply(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pellcove
