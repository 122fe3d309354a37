/*
 * Checks the pure helpers of the hand-off, case by case. It covers how a client name becomes one
 * folder name, and how a folder path is joined from root, client and a timestamped label. It also
 * covers which file names a package may carry, how the result record is written back as compact
 * JSON, how strictly an incoming package record is read, and how a client identifier and a tax
 * year form a return key. Most tests run a table of inputs through one helper, so a new case is
 * one more row.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "handoff/handoff.hpp"

namespace pellcove {
namespace {

// These cases fall back to "Client": an empty or all-dot-and-space result, a leading dot, and the
// device-like names listed. Longer words such as "Combo" and "CONSOLE" pass through unchanged, and
// so does a non-ASCII letter after "COM".
TEST(SafeFolderName, CleansAClientNameIntoOneFolderName) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // 120 one-byte letters show the cut at 80 characters.
  const std::string letters120(120, 'a');
  // The 80th character is a dot and the expected name keeps it, while "Acme. . ." loses its dots.
  // So trailing dots are stripped before the cut, not after it.
  const std::string dot_at_80 = std::string(79, 'b') + "." + "cdef";
  for (const auto& c : {
           Case{"", "Client"},
           Case{" . . ", "Client"},
           Case{"CON", "Client"},
           Case{"con", "Client"},
           Case{"Nul", "Client"},
           Case{"COM1", "Client"},
           Case{"lpt9", "Client"},
           Case{"Comb", "Client"},
           Case{".hidden", "Client"},
           Case{"..Acme", "Client"},
           Case{"Combo", "Combo"},
           Case{"CONSOLE", "CONSOLE"},
           Case{"COM\u00e9", "COM\u00e9"},  // four characters, five bytes
           Case{"A/B: C*", "A-B- C-"},
           Case{"Acme\t", "Acme-"},
           Case{"Line\nbreak", "Line-break"},
           Case{"Del\x7f", "Del-"},
           Case{"C1\u0085", "C1-"},
           Case{"  Acme Inc.  ", "Acme Inc"},
           Case{"Acme. . .", "Acme"},
           Case{"\u00a0\u3000Acme\u3000", "Acme"},
           Case{"Soci\u00e9t\u00e9 G\u00e9n\u00e9rale", "Soci\u00e9t\u00e9 G\u00e9n\u00e9rale"},
           Case{"<>:\"/\\|?*", "---------"},
           // Ill-formed UTF-8, each sequence one hyphen: an overlong "/..",
           // a lone continuation byte, a cut-off sequence, a surrogate, a
           // lead byte with nothing after it. A written U+FFFD stays.
           Case{"\xC0\xAF\xC0\xAE\xC0\xAE", "------"},
           Case{"A\x80" "B", "A-B"},
           Case{"Caf\xE2\x82" "A", "Caf-A"},
           Case{"X\xED\xA0\x80Y", "X---Y"},
           Case{"Acme\xF0", "Acme-"},
           Case{"\xEF\xBF\xBD" "Acme", "\xEF\xBF\xBD" "Acme"},
           Case{letters120, std::string(80, 'a')},
           Case{dot_at_80, std::string(79, 'b') + "."},
       }) {
    // Streaming the input makes a failing row name itself.
    EXPECT_EQ(safe_folder_name(c.name), c.expected) << c.name;
  }
}

// With four-byte characters the byte limit bites first. 64 of them would be 256 bytes, over 255,
// so only 63 whole characters stay, which is 252 bytes.
TEST(SafeFolderName, FitsTheFileSystemsByteLimit) {
  // 80 characters of four bytes each would be 320 bytes: more than a Linux
  // file system takes in one name. The cut falls between characters.
  std::string emoji;
  // 80 copies of one four-byte character, 320 bytes in all.
  for (int i = 0; i < 80; ++i) emoji += "\U0001F600";
  const std::string name = safe_folder_name(emoji);
  // 252 = 63 × 4, so no character is split.
  EXPECT_EQ(name.size(), 252U);
  EXPECT_EQ(name, emoji.substr(0, 252));
  // Three-byte characters: 85 of them fit into 255 bytes, but only 80 stay.
  std::string accents;
  // 90 three-byte characters are 270 bytes, but the 80-character cap leaves 80 × 3 = 240 bytes.
  for (int i = 0; i < 90; ++i) accents += "\u20ac";
  EXPECT_EQ(safe_folder_name(accents), accents.substr(0, 240));
}

TEST(HandOffFolder, JoinsRootClientAndLabelWithTheLocalTimeStamp) {
  // The time is built as local time so the expected stamp holds in any time zone. tm_year counts
  // from 1900 and tm_mon from zero, so 2 is March. tm_isdst -1 lets mktime decide daylight saving.
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 27;
  local.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local));
  // " Acme. " is cleaned to "Acme". The label, " - " and the stamp with hyphens in the time become
  // the last folder.
  const auto folder = handoff_folder("/root/hand-off", " Acme. ", "TaxCycle 2024", at);
  EXPECT_EQ(folder.path(), "/root/hand-off/Acme/TaxCycle 2024 - 2025-03-14 09-05-27");
  // "CON" falls back to "Client", and a label with its own date and hyphens is kept whole.
  EXPECT_EQ(handoff_folder("/r", "CON", "GIFI 2024-12-31", at).path(),
            "/r/Client/GIFI 2024-12-31 - 2025-03-14 09-05-27");
}

// A leading hyphen and an inner ".." are accepted, since only a leading dot is refused. 100 bytes
// is the longest accepted name.
TEST(HandOffFileName, AcceptsOnlyPlainShortNames) {
  for (const std::string& name : std::vector<std::string>{"T4.xlsx", "NOTES.txt", "a..b", "-x", "x_y-z.csv", std::string(100, 'n')}) {
    EXPECT_TRUE(is_handoff_file_name(name)) << name;
  }
  for (const std::string& name : std::vector<std::string>{"", ".env", "a b.csv", "\u00fc.csv", "dir/x.csv", "../x.csv", "x\\y",
                           std::string(101, 'n'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_handoff_file_name(name)) << name;
  }
}

// Keys come in a fixed order with no whitespace. Quotes in the folder are escaped, duplicate file
// names are kept, and left_out items, null among them, are written back as the JSON values they
// were read as.
TEST(SerializeHandOffResult, WritesTheFiveKeysCompactlyInOrder) {
  EXPECT_EQ(serialize_handoff_result({"/h/Acme/GIFI", {}, 0, false, {}}),
            R"({"folder":"/h/Acme/GIFI","files":[],"slips":0,"reviewed":false,"left_out":[]})");
  HandOffResult result{"/h/\"Q\"", {"T4A-1.xml", "T4A-1.xml"}, 3, true, {}};
  result.left_out.push_back(*parse_json_strict(R"({"id":"x","status":"extracted"})"));
  result.left_out.push_back(*parse_json_strict("null"));
  EXPECT_EQ(serialize_handoff_result(result),
            R"({"folder":"/h/\"Q\"","files":["T4A-1.xml","T4A-1.xml"],"slips":3,"reviewed":true,)"
            R"("left_out":[{"id":"x","status":"extracted"},null]})");
}

// An object form with unknown keys is accepted, and so is a positional array [slips, reviewed,
// left_out, files] with files as [name, base64] pairs. Rejected inputs: a missing or null
// left_out, slips that are fractional, negative, a string or above 4294967295, duplicate keys, a
// file without content or with a null name, and an array one element short.
TEST(HandOffIn, ReadsThePackageRecordStrictly) {
  struct Case {
    const char* json;
    bool ok;
  };
  for (const auto& c : {
           Case{R"({"slips":2,"reviewed":true,"left_out":[],"files":[]})", true},
           Case{R"({"slips":2,"reviewed":true,"left_out":[],"files":[],"more":1})", true},
           Case{R"([1,false,[{"id":"d"}],[["a.csv","YQ=="]]])", true},
           Case{R"({"slips":2,"reviewed":true,"left_out":[],"files":[{"name":"a","content_base64":"","x":0}]})", true},
           Case{R"({"slips":2,"reviewed":true,"files":[]})", false},
           Case{R"({"slips":2,"reviewed":true,"left_out":null,"files":[]})", false},
           Case{R"({"slips":2.0,"reviewed":true,"left_out":[],"files":[]})", false},
           Case{R"({"slips":-1,"reviewed":true,"left_out":[],"files":[]})", false},
           Case{R"({"slips":"2","reviewed":true,"left_out":[],"files":[]})", false},
           Case{R"({"slips":4294967296,"reviewed":true,"left_out":[],"files":[]})", false},
           Case{R"({"slips":1,"slips":1,"reviewed":true,"left_out":[],"files":[]})", false},
           Case{R"({"slips":1,"reviewed":true,"left_out":[],"files":[{"name":"a"}]})", false},
           Case{R"({"slips":1,"reviewed":true,"left_out":[],"files":[{"name":null,"content_base64":""}]})", false},
           Case{R"([1,false,[]])", false},
       }) {
    EXPECT_EQ(read_json_as<HandOffIn>(c.json).ok(), c.ok) << c.json;
  }
  // 4294967295 is the largest slips value read, since the case one above it fails.
  auto package = read_json_as<HandOffIn>(R"({"slips":4294967295,"reviewed":false,"left_out":[1,"a"],)"
                                         R"("files":[{"name":"a.csv","content_base64":"YQ=="}]})");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->slips, 4294967295U);
  EXPECT_EQ(package->left_out.size(), 2U);
  ASSERT_EQ(package->files.size(), 1U);
  EXPECT_EQ(package->files[0].content_base64, "YQ==");
}

// The identifier must be hyphenated 8-4-4-4-12 hex in either case and is kept as given. The year
// must lie in 1990..2100 inclusive, and the two are joined with a colon.
TEST(ReturnKey, JoinsTheIdentifierAndAYearInRange) {
  const std::string id = "3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01";
  EXPECT_EQ(return_key(id, 1990).value(), id + ":1990");
  EXPECT_EQ(return_key(id, 2100).value(), id + ":2100");
  EXPECT_EQ(return_key("3F8C2A10-5B7E-4C1D-9A2F-0E6B7D4C1A01", 2024).value(),
            "3F8C2A10-5B7E-4C1D-9A2F-0E6B7D4C1A01:2024");
  // Each year lies just outside the range or is plainly invalid.
  for (std::int32_t year : {1989, 2101, 0, -2024}) {
    EXPECT_FALSE(return_key(id, year)) << year;
  }
  // Rejected identifiers: braces, no hyphens, one digit short, one digit long, a non-hex digit and
  // a misplaced hyphen. Each fails as invalid_request.
  for (const char* bad : {"{3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01}", "3f8c2a105b7e4c1d9a2f0e6b7d4c1a01",
                          "3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a0", "3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a011",
                          "3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a0g", "3f8c2a10-5b7e4-c1d-9a2f-0e6b7d4c1a01"}) {
    auto key = return_key(bad, 2024);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().text, "invalid_request");
  }
}

}  // namespace
}  // namespace pellcove
