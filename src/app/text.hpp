// Small text helpers shared across subsystems.
#pragma once

#include <string>
#include <string_view>

namespace pellcove {

// `bytes` as valid UTF-8: every ill-formed sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// `text` with the ASCII letters A to Z turned into a to z, nothing else changed.
std::string ascii_lower(std::string_view text);

}  // namespace pellcove
