// Character operations of the names the program makes for files and folders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellcove {

// The nine characters no Windows file or folder name may hold.
inline constexpr std::u32string_view kForbiddenNameChars = U"<>:\"/\\|?*";

// The first `count` characters (Unicode scalar values) of UTF-8 `text`; the
// whole text when it is shorter.
std::string take_chars(std::string_view text, std::size_t count);

// True when `c` is one of the characters of `set`.
bool is_forbidden_name_char(std::u32string_view set, char32_t c);

}  // namespace pellcove
