/*
 * Checks the text helpers: lossy UTF-8 repair, cutting text by whole characters, the forbidden
 * name characters, and trimming .pdf endings.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace pellcove {
namespace {

TEST(Utf8Lossy, ReplacesEachIllFormedSequenceAndKeepsTheRest) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // A valid lead byte cut off early gives one U+FFFD for the whole broken sequence. A byte that
  // can never be part of a valid sequence, including every byte of an overlong form or a
  // surrogate, gives one U+FFFD each.
  for (const auto& c : {Case{"", ""}, Case{"Côté 日本 😀", "Côté 日本 😀"},
                        Case{"\uFFFD", "\uFFFD"},                // written, not produced
                        Case{"a\xFF" "b", "a\uFFFD" "b"},         // a byte that never starts a character
                        Case{"\xC3", "\uFFFD"},                  // cut off at the end
                        Case{"\xE6\x97" "a", "\uFFFD" "a"},       // cut off before another character
                        Case{"\xC0\xAF", "\uFFFD\uFFFD"},          // overlong "/"
                        Case{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}}) {  // a surrogate
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(TakeChars, CountsWholeCharactersNotBytes) {
  struct Case {
    const char* text;
    std::size_t n;
    const char* expected;
  };
  // n counts code points, so the four-byte emoji counts as one; an n past the end returns the
  // whole text.
  for (const auto& c : {Case{"abc", 0, ""}, Case{"abc", 2, "ab"}, Case{"abc", 3, "abc"},
                        Case{"abc", 10, "abc"}, Case{"", 5, ""}, Case{"Côté", 2, "Cô"},
                        Case{"日本語", 1, "日"}, Case{"a😀b", 2, "a😀"}}) {
    EXPECT_EQ(take_chars(c.text, c.n), c.expected) << c.text << " " << c.n;
  }
}

TEST(IsForbiddenNameChar, KnowsTheNineCharacters) {
  for (char32_t c : std::u32string(U"<>:\"/\\|?*")) {
    EXPECT_TRUE(is_forbidden_name_char(kForbiddenNameChars, c)) << static_cast<unsigned>(c);
  }
  // Look-alike slashes outside ASCII, such as the fullwidth slash and the division slash, must not
  // count as forbidden.
  for (char32_t c : std::u32string(U"aZ0 .-_'\u00E9\uFF0F\u2215")) {
    EXPECT_FALSE(is_forbidden_name_char(kForbiddenNameChars, c)) << static_cast<unsigned>(c);
  }
}

TEST(TrimPdfSuffix, RemovesEveryTrailingLowerCaseSuffix) {
  EXPECT_EQ(trim_pdf_suffix("a.pdf.pdf"), "a");
  // Only the lower-case ending is removed, as many times as it repeats, and the result may be
  // empty.
  EXPECT_EQ(trim_pdf_suffix("a.PDF"), "a.PDF");
  EXPECT_EQ(trim_pdf_suffix("Printed 1.pdf"), "Printed 1");
  EXPECT_EQ(trim_pdf_suffix(".pdf"), "");
}

}  // namespace
}  // namespace pellcove
