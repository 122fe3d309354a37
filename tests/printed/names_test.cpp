/*
 * Tests two functions against tables of typed input and expected result. clean_printed_name turns
 * what a user typed into an upload file name ending in .pdf, falling back to the printed
 * document's id. resolve_printed maps an id to its file in the printed folder of an app folder.
 * Each row is checked on its own, and the typed input is streamed into the failure message so a
 * failing row names itself.
 */
#include "printed/names.hpp"

#include <gtest/gtest.h>

#include "support/doubles.hpp"

namespace pellcove {
namespace {

// An id of the form the rows expect inside the fallback name "Printed <id>.pdf".
constexpr std::string_view kId = "2025-03-04_10-11-12";

struct NameCase {
  std::string typed;
  std::string file_name;
};

TEST(CleanPrintedName, ExamplesOfTheNamingRules) {
  // Per these rows, whitespace and characters such as slash and colon end up as single spaces,
  // trimmed at both ends. A .pdf suffix in any case is kept and never doubled. Input with nothing
  // left falls back to "Printed " plus the id.
  const NameCase cases[] = {
      {"  Invoice: May/June  ", "Invoice May June.pdf"},
      {"Statement.PDF", "Statement.PDF"},
      {"report.pdf.pdf", "report.pdf.pdf"},
      {"", "Printed 2025-03-04_10-11-12.pdf"},
      {" \t  ", "Printed 2025-03-04_10-11-12.pdf"},
      {"\\/:*?\"<> |", "Printed 2025-03-04_10-11-12.pdf"},
      {"a\tb", "a b.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_printed_name(c.typed, kId), c.file_name) << c.typed;
}

TEST(CleanPrintedName, WhiteSpaceControlsAndTheLengthLimit) {
  const std::string x150(150, 'x');
  std::string e150;
  // Each é is one character but two UTF-8 bytes, so e150 is 150 characters and 300 bytes.
  for (int i = 0; i < 150; ++i) e150 += "\u00e9";
  // Worked cut: 148 x plus "yy.pdf" is 154 characters. The first 150 are 148 x plus "yy", and
  // appending ".pdf" gives back exactly what was typed.
  const NameCase cases[] = {
      {".pdf", ".pdf"},
      {"report.Pdf", "report.Pdf"},
      {"a\u00A0b\u3000c\u2003d", "a b c d.pdf"},
      {"a\r\n\x7f\u0085\u0090\x01 b", "a b.pdf"},
      {"Facture n\u00b0 12 \u2014 \u65e5\u672c", "Facture n\u00b0 12 \u2014 \u65e5\u672c.pdf"},
      // 200 characters: the first 150, then the suffix.
      {std::string(200, 'x'), x150 + ".pdf"},
      // The typed suffix is lost in the cut and added again.
      {std::string(148, 'x') + "yy.pdf", std::string(148, 'x') + "yy.pdf"},
      // The cut ends in a space, which stays.
      {std::string(149, 'x') + " tail", std::string(149, 'x') + " .pdf"},
      // The limit counts characters, not bytes.
      {e150, e150 + ".pdf"},
      {e150 + "\u00e9", e150 + ".pdf"},
      // The first 150 characters happen to end in the suffix.
      {std::string(146, 'x') + ".PDF and more", std::string(146, 'x') + ".PDF"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_printed_name(c.typed, kId), c.file_name) << c.typed;
}

TEST(ResolvePrinted, OnlyIdsOfRegularFilesInThePrintedFolder) {
  test::TempDir app;
  const auto document = app.write("printed/2025-03-04_10-11-12.pdf", "%PDF");
  // A file exists for each refused id below (abc, 2025.03, a b, the double suffix, ../secret), so
  // their refusal comes from the id's form, not from a missing file.
  for (const char* name : {"printed/abc.pdf", "printed/2025.03.pdf", "printed/a b.pdf",
                           "printed/2025-03-04_10-11-12.pdf.pdf", "secret.pdf"}) {
    app.write(name, "%PDF");
  }
  // A folder under a valid id's name is not found: only regular files, or links to them, count.
  std::filesystem::create_directories(app.path() / "printed" / "2025-01-01_00-00-00.pdf");
  std::filesystem::create_symlink(document, app.path() / "printed" / "7.pdf");

  const struct {
    std::string id;
    bool found;
  } cases[] = {
      {"2025-03-04_10-11-12", true},
      {"7", true},  // a link to a regular file
      {"2025-01-01_00-00-00", false},  // a folder
      {"2000-01-01_00-00-00", false},  // no such file
      {"", false},
      {"abc", false},
      {"2025.03", false},
      {"a b", false},
      {"2025-03-04_10-11-12.pdf", false},
      {"../secret", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    const auto path = resolve_printed(app.path(), c.id);
    EXPECT_EQ(path.has_value(), c.found) << c.id;
    if (path) {
      // For the link, the path returned is the link inside printed, not its target.
      EXPECT_EQ(*path, app.path() / "printed" / (c.id + ".pdf"));
    }
  }
}

}  // namespace
}  // namespace pellcove
