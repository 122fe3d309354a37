// Small text helpers shared across subsystems.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellcove {

// One character of UTF-8 text: its code point (U+FFFD for an ill-formed
// sequence) and the bytes it is written with.
struct Utf8Char {
  char32_t code;
  std::string_view bytes;
};

// The character of `text` that starts at byte `at`, which moves past it.
// `at` must be below `text.size()`.
Utf8Char next_utf8_char(std::string_view text, std::size_t& at);

// `bytes` as valid UTF-8: every ill-formed sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// `text` with the ASCII letters A to Z turned into a to z, nothing else changed.
std::string ascii_lower(std::string_view text);

// The nine characters no Windows file or folder name may hold.
inline constexpr std::u32string_view kForbiddenNameChars = U"<>:\"/\\|?*";

// The first `count` characters (Unicode scalar values) of UTF-8 `text`; the
// whole text when it is shorter.
std::string take_chars(std::string_view text, std::size_t count);

// True when `c` is one of the characters of `set`.
bool is_forbidden_name_char(std::u32string_view set, char32_t c);

// `text` without its trailing ".pdf", removed as often as it ends in it,
// case-sensitively: "a.pdf.pdf" gives "a", "a.PDF" stays.
std::string trim_pdf_suffix(std::string_view text);

}  // namespace pellcove
