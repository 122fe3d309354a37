#include "core/text.hpp"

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
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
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

std::string trim_pdf_suffix(std::string_view text) {
  constexpr std::string_view suffix = ".pdf";
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

}  // namespace pellcove
