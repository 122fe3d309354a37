// Page images of the demo practice's documents: a PNG drawn in code that
// looks like the scanned slip, with each box of the grid where its `bbox`
// says, its code and its extracted value in it.
#pragma once

#include <string>

#include "practice.hpp"

namespace pellcove::local_service {

inline constexpr int kPageWidth = 612;
inline constexpr int kPageHeight = 792;

// The PNG of page `page` (from 1) of `doc`.
std::string render_page_png(const Document& doc, int page);

}  // namespace pellcove::local_service
