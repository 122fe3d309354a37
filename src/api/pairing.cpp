/*
 * Prepares the pairing code and the workstation's device name that the pair request sends.
 */
#include "api/pairing.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text.hpp"

namespace pellcove {

std::string trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0, end = 0;
  bool seen = false;
  for (std::int32_t at = 0; at < length;) {
    std::int32_t start = at;
    UChar32 c = 0;
    // U8_NEXT sets c negative for an ill-formed sequence, so such bytes count as non-white and are
    // kept. For example, "  AB12\n" gives begin 2 and end 6, which yields "AB12".
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (!seen) begin = start;
    seen = true;
    end = at;
  }
  if (!seen) return {};
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string device_name_for(const std::optional<std::string>& computer_name) {
  std::string name = "Windows PC";
  // The name is kept only when the lossy conversion leaves it unchanged, that is, when it is valid
  // UTF-8.
  if (computer_name && to_utf8_lossy(*computer_name) == *computer_name) name = *computer_name;
  return "Pellcove Desktop on " + name;
}

}  // namespace pellcove
