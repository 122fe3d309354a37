// Names of printed documents waiting in the "printed" folder.
#pragma once

#include <string>
#include <string_view>

namespace pellcove {

// `text` without its trailing ".pdf", removed as often as it ends in it,
// case-sensitively: "a.pdf.pdf" gives "a", "a.PDF" stays.
std::string trim_pdf_suffix(std::string_view text);

}  // namespace pellcove
