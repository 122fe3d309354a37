/*
 * Defines two character helpers for making names: a UTF-8 prefix by character count, and a test of
 * whether a code point is in a set.
 */
#include "handoff/naming.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace pellcove {

std::string take_chars(std::string_view text, std::size_t count) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t end = 0;
  for (std::size_t taken = 0; taken < count && end < length; ++taken) {
    U8_FWD_1(s, end, length);
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

bool is_forbidden_name_char(std::u32string_view set, char32_t c) {
  return set.find(c) != std::u32string_view::npos;
}

}  // namespace pellcove
