// Small text helpers shared across subsystems.
#pragma once

#include <string>
#include <string_view>

namespace pellcove {

// `bytes` as valid UTF-8: every ill-formed sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace pellcove
