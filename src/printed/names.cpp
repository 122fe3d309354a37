#include "printed/names.hpp"

namespace pellcove {

std::string trim_pdf_suffix(std::string_view text) {
  constexpr std::string_view suffix = ".pdf";
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

}  // namespace pellcove
