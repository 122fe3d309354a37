// Small text helpers shared across subsystems.
#pragma once

#include <cstddef>
#include <filesystem>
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

// A path as the text the pages receive: UTF-8, ill-formed bytes as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// False for a path text that holds a NUL character (JSON may carry one as
// "\u0000"): the system's calls end a path there, so such a text would name
// another file than the one it shows.
bool is_whole_path_text(std::string_view path);

// True when `bytes` are valid UTF-8 throughout.
bool is_utf8(std::string_view bytes);

// The failures of a picked path that is not text (a folder or file named on
// an older system or share, in Latin-1 say): the pages hold no sentence for
// such a name, and the program would store, show and send another one.
inline constexpr std::string_view kUnusableFolderName = "folder_name_unusable";
inline constexpr std::string_view kUnusableFileName = "file_name_unusable";

// True for a path text that holds U+FFFD where nothing exists: what a lossy
// conversion makes of a path whose bytes are not UTF-8. It names none of the
// user's folders, and a folder made there would be a look-alike beside the
// one the user chose. A path that really holds U+FFFD exists, and is taken.
bool is_lossy_path_text(std::string_view path);

// `text` with the ASCII letters A to Z turned into a to z, nothing else changed.
std::string ascii_lower(std::string_view text);

// `text` without spaces, tabs, carriage returns and line feeds at either end.
std::string_view trim_ascii_space(std::string_view text);

// The first `count` characters (Unicode scalar values) of UTF-8 `text`; the
// whole text when it is shorter.
std::string take_chars(std::string_view text, std::size_t count);

// The longest beginning of `text` that holds whole characters only and at
// most `max_bytes` bytes. A sequence that is not UTF-8 counts as a
// character of its own bytes, which are kept as they are.
std::string_view whole_chars_within(std::string_view text, std::size_t max_bytes);

// A C0 or C1 control character (U+0000 to U+001F, U+007F to U+009F).
bool is_control(char32_t c);

// The nine characters no Windows file or folder name may hold.
inline constexpr std::u32string_view kForbiddenNameChars = U"<>:\"/\\|?*";

// True when `c` is one of the characters of `set`.
bool is_forbidden_name_char(std::u32string_view set, char32_t c);

// `text` without its trailing ".pdf", removed as often as it ends in it,
// case-sensitively: "a.pdf.pdf" gives "a", "a.PDF" stays.
std::string trim_pdf_suffix(std::string_view text);

// `digits` random lowercase hexadecimal digits, for names nobody can guess.
std::string random_hex(std::size_t digits);

}  // namespace pellcove
