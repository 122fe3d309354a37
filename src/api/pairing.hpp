// The pieces of pairing that stand apart from the request: the code as it is
// sent, and the name the workstation gives itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellcove {

// `text` without the characters of the Unicode White_Space property at
// either end; nothing inside changes.
std::string trim_white_space(std::string_view text);

// "Pellcove Desktop on " and the computer's name, or "Windows PC" when the
// name is missing or not valid UTF-8.
std::string device_name_for(const std::optional<std::string>& computer_name);

}  // namespace pellcove
