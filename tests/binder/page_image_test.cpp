// The demo practice's page images, as the Binder shows them: every title is
// whole on the page and clear of the year beside it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "demo_practice.hpp"
#include "page_image.hpp"

namespace pellcove::test {
namespace {

namespace ls = pellcove::local_service;

// The pixels of a PNG as the stand-in writes it: 8-bit RGB, one IDAT chunk,
// no filtering.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rows;  // each row: the filter byte, then RGB

  bool ink(int x, int y) const {
    const auto at = static_cast<std::size_t>(y * (width * 3 + 1) + 1 + x * 3);
    return rows[at] == 0x22 && rows[at + 1] == 0x22 && rows[at + 2] == 0x2a;
  }
  // Whether any pixel of columns [x0, x1) in rows [y0, y1) is ink.
  bool ink_in(int x0, int x1, int y0, int y1) const {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (ink(x, y)) return true;
      }
    }
    return false;
  }
};

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

Image decode(const std::string& png) {
  Image image;
  std::string packed;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (type == "IHDR") {
      image.width = static_cast<int>(be32(png, at + 8));
      image.height = static_cast<int>(be32(png, at + 12));
    } else if (type == "IDAT") {
      packed += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  uLongf size = static_cast<uLongf>(image.height) * static_cast<uLongf>(image.width * 3 + 1);
  image.rows.resize(size);
  EXPECT_EQ(uncompress(image.rows.data(), &size, reinterpret_cast<const Bytef*>(packed.data()),
                       static_cast<uLong>(packed.size())),
            Z_OK);
  return image;
}

TEST(DemoPageImages, TitlesStayOnThePageAndClearOfTheYear) {
  constexpr int margin = 40;
  constexpr int year_left = ls::kPageWidth - margin - 4 * 6 * 4;  // "2024" at its size
  constexpr int title_top = 44, title_bottom = 98;                 // between issuer and page label
  int checked = 0;
  int next = 0;
  const auto clients = ls::demo_clients();
  for (std::size_t index = 0; index < clients.size(); ++index) {
    for (const auto& doc : ls::demo_documents(clients[index], index, [&] { return std::to_string(++next); })) {
      const std::string label = doc.filename;
      const Image image = decode(ls::render_page_png(doc, 1));
      ASSERT_EQ(image.width, ls::kPageWidth) << label;
      // Nothing of the header runs into the right margin or off the page.
      EXPECT_FALSE(image.ink_in(ls::kPageWidth - margin, ls::kPageWidth, 0, 118)) << label;
      EXPECT_TRUE(image.ink_in(margin, margin + 24, title_top, title_bottom)) << label << ": no title";
      if (doc.tax_year) {
        EXPECT_TRUE(image.ink_in(year_left, ls::kPageWidth - margin, title_top, title_bottom)) << label;
        EXPECT_FALSE(image.ink_in(year_left - 12, year_left, title_top, title_bottom))
            << label << ": the title runs into the year";
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 50);
}

}  // namespace
}  // namespace pellcove::test
