/*
 * Turns arbitrary bytes into valid UTF-8, and lowercases ASCII letters while leaving every other
 * byte as it is.
 */
#include "app/text.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace pellcove {

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one sequence, or past the bytes it rejects, and makes c negative when
    // that sequence is ill-formed. For example, a lone 0xC3 at the end yields one U+FFFD.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      // The input bytes are copied rather than c being re-encoded, so well-formed text comes out
      // byte for byte.
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace pellcove
