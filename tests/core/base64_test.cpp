/*
 * Tests base64 encoding with = padding and no line breaks, and a strict decoder. The decoder
 * refuses every non-canonical form in the table: missing or excess padding, set unused bits, white
 * space, padding in the middle and the URL-safe alphabet. All 256 byte values must round-trip.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace pellcove {
namespace {

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // 100 bytes encode to 136 characters (34 groups of four), and none of them may be a newline.
  EXPECT_EQ(base64_encode(std::string(100, '\xff')).find('\n'), std::string::npos);
}

TEST(Base64, DecodesOnlyTheStrictForm) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // none: refused
  };
  for (const auto& c : {
           Case{"", std::string()},
           Case{"Zg==", std::string("f")},
           Case{"Zm8=", std::string("fo")},
           Case{"Zm9v", std::string("foo")},
           Case{"AAD/", std::string("\0\0\xff", 3)},
           Case{"+/+/", std::string("\xfb\xff\xbf")},
           Case{"Zg", std::nullopt},         // padding missing
           Case{"Zg=", std::nullopt},        // not a multiple of four
           Case{"Zh==", std::nullopt},       // unused bits set
           Case{"Zm9=", std::nullopt},       // unused bits set
           Case{"Zm9v\n", std::nullopt},     // line break
           Case{" Zm9v", std::nullopt},      // blank
           Case{"Zm 9", std::nullopt},       // blank inside
           Case{"Z===", std::nullopt},       // too much padding
           Case{"====", std::nullopt},
           Case{"Zg==Zg==", std::nullopt},   // padding in the middle
           Case{"Zm-_", std::nullopt},       // URL-safe alphabet
       }) {
    const auto decoded = base64_decode_strict(c.text);
    // Whether decoding succeeded must match whether bytes are expected; only then are the bytes
    // compared.
    ASSERT_EQ(decoded.ok(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    }
  }
  const std::string all_bytes = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  // Every byte value 0 to 255 must survive an encode followed by a strict decode unchanged.
  EXPECT_EQ(base64_decode_strict(base64_encode(all_bytes)).value(), all_bytes);
}

}  // namespace
}  // namespace pellcove
