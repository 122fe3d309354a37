/*
 * Turns what the user typed and the ids of printed documents into safe names and paths. An id is
 * checked character by character, and only then joined to the printed folder with ".pdf", and only
 * an existing regular file there is answered. An upload name is built in three steps: the typed
 * text is reduced to words, a name built from the id is used when nothing is left, and the result
 * is cut to the length limit with ".pdf" added.
 */
#include "printed/names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

#include "core/state.hpp"
#include "core/text.hpp"

namespace pellcove {
namespace {

constexpr std::size_t kNameLimit = 150;

bool ends_with_pdf_any_case(std::string_view text) {
  constexpr std::string_view suffix = ".pdf";
  // Only the last four bytes are lowered and compared, so "Report.PDF" counts and any text shorter
  // than ".pdf" does not.
  return text.size() >= suffix.size() && ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

// The typed name with every character that cannot stand in a file name, and
// every run of white space, reduced to single spaces between the words.
std::string collapse_to_words(std::string_view typed) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(typed.data());
  const auto length = static_cast<std::int32_t>(typed.size());
  std::string out;
  bool space_pending = false;
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one whole sequence and gives a negative c when the bytes are not
    // well-formed UTF-8.
    U8_NEXT(s, i, length, c);
    if (c >= 0 && (u_isUWhiteSpace(c) || is_control(static_cast<char32_t>(c)) ||
                   is_forbidden_name_char(kForbiddenNameChars, static_cast<char32_t>(c)))) {
      // A separator only marks a space as owed, and only once a word has been written, so "  a \t
      // b " becomes "a b" with nothing at either end.
      space_pending = !out.empty();
      continue;
    }
    if (space_pending) out += ' ';
    space_pending = false;
    // An ill-formed sequence is written as one fixed replacement sequence instead of its raw
    // bytes.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(typed.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace

bool is_printed_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

std::optional<std::filesystem::path> resolve_printed(const std::filesystem::path& app_dir,
                                                     std::string_view id) {
  if (!is_printed_id(id)) return std::nullopt;
  auto path = app_dir / kPrintedFolderName / (std::string(id) + ".pdf");
  std::error_code ec;
  // The error_code form gives nothing on a failure to look instead of throwing, and links are
  // followed.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::string clean_printed_name(std::string_view typed, std::string_view id) {
  std::string base = collapse_to_words(typed);
  if (base.empty()) base = trim_pdf_suffix("Printed " + std::string(id) + ".pdf");
  base = take_chars(base, kNameLimit);
  // A name cut at the limit that still ends in ".pdf", in any case, gets no second suffix.
  if (ends_with_pdf_any_case(base)) return base;
  return base + ".pdf";
}

}  // namespace pellcove
