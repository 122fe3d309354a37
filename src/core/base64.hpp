// Standard base64 (RFC 4648 section 4 alphabet, "=" padding, no line breaks).
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pellcove {

std::string base64_encode(std::string_view bytes);

// The bytes of `text`, read strictly: a multiple of four characters, padding
// only at the end, the unused bits of the last character zero, and nothing
// outside the alphabet (no line break, no blank); fails when it breaks a rule.
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace pellcove
