// The name of this machine as its user knows it.
#pragma once

#include <optional>
#include <string>

namespace pellcove {

// COMPUTERNAME when the environment sets it (even to an empty text), else
// the host name; nothing when neither can be had. The bytes are returned as
// they are, valid UTF-8 or not.
std::optional<std::string> computer_name();

}  // namespace pellcove
