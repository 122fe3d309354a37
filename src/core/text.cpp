/*
 * Byte-level UTF-8 helpers built on ICU's U8 macros, keeping no state. next_utf8_char is the
 * common step: it reads one character and moves a byte offset past it. to_utf8_lossy and
 * whole_chars_within loop over that step, while is_utf8 and take_chars drive the macros directly.
 * The rest trim, lower-case, test characters and path texts, and draw random hex names.
 */
#include "core/text.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <random>

namespace pellcove {

Utf8Char next_utf8_char(std::string_view text, std::size_t& at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  // U8_NEXT has moved i past the sequence and gives a negative c when it is ill-formed. bytes
  // spans exactly the consumed bytes, so it keeps the original ones even then.
  const Utf8Char out{c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), text.substr(at, static_cast<std::size_t>(i) - at)};
  at = static_cast<std::size_t>(i);
  return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Char c = next_utf8_char(bytes, at);
    // An ill-formed sequence's bytes are replaced; a written U+FFFD is the same bytes.
    out += c.code == U'\uFFFD' ? std::string_view("\xEF\xBF\xBD") : c.bytes;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

bool is_whole_path_text(std::string_view path) { return path.find('\0') == std::string_view::npos; }

bool is_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_lossy_path_text(std::string_view path) {
  // Without U+FFFD the text cannot be a lossy rendering, so the file system is not asked at all.
  if (path.find("\xEF\xBF\xBD") == std::string_view::npos) return false;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(std::filesystem::path(path), ec);
  // An error in looking counts as lossy too. symlink_status does not follow a last link, so a
  // dangling link there counts as existing.
  return ec || status.type() == std::filesystem::file_type::not_found;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // first found a non-space, so a last one exists too: " a b\n" gives "a b".
  return text.substr(first, text.find_last_not_of(space) - first + 1);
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

std::string_view whole_chars_within(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    next_utf8_char(text, at);
    // A character that would cross max_bytes is left out whole: "aé" (three bytes) with max_bytes
    // 2 gives "a".
    if (at > max_bytes) break;
    end = at;
  }
  return text.substr(0, end);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_forbidden_name_char(std::u32string_view set, char32_t c) {
  return set.find(c) != std::u32string_view::npos;
}

std::string trim_pdf_suffix(std::string_view text) {
  constexpr std::string_view suffix = ".pdf";
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

std::string random_hex(std::size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  // Each draw supplies up to eight digits, lowest four bits first, and the loop draws again until
  // enough are made; digits of 0 gives an empty string.
  while (out.size() < digits) {
    auto bits = device();
    for (int i = 0; i < 8 && out.size() < digits; ++i, bits >>= 4) out += kDigits[bits & 0xF];
  }
  return out;
}

}  // namespace pellcove
