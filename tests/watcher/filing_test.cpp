#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/doubles.hpp"
#include "support/scoped_env.hpp"
#include "support/waiting.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "watcher/file_io.hpp"
#include "watcher/filing.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct NumberedCase {
  const char* name;
  const char* second;
};

TEST(NumberedName, PutsTheCounterBeforeTheLastExtension) {
  for (const auto& c : {NumberedCase{"scan.pdf", "scan (1).pdf"},
                        NumberedCase{"archive.tar.pdf", "archive.tar (1).pdf"},
                        NumberedCase{"README", "README (1)"},
                        NumberedCase{".profile", ".profile (1)"},
                        NumberedCase{"odd.", "odd (1)."}}) {
    EXPECT_EQ(numbered_name(c.name, 1), c.second) << c.name;
  }
}

TEST(NumberedName, AnExtensionTooLongForAnyStemIsCutWithIt) {
  const std::string name = "a." + std::string(252, 'x');
  const auto second = numbered_name(name, 1);
  EXPECT_EQ(second, name.substr(0, kMaxNameBytes - 4) + " (1)");
}

// The file at `path` as a pass reading it now would find it.
ReadScan read_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {identity_of(st), content_stamp_of(st)};
}

class Filing : public testing::Test {
 protected:
  // 2025-04-01 03:30 UTC: still March in a zone five hours behind.
  const std::chrono::system_clock::time_point march_night =
      std::chrono::sys_days{std::chrono::year{2025} / std::chrono::April / 1} +
      std::chrono::hours{3} + std::chrono::minutes{30};

  void SetUp() override { tzset(); }
  void TearDown() override {
    tz_.reset();
    tzset();
  }

  fs::path month(const char* name) const { return dir_.path() / "Sent to Pellcove" / name; }

  // Files the entry `name` as the file it holds now.
  Result<void, int> file(const std::string& name, std::chrono::system_clock::time_point now) {
    return move_to_sent(dir_.path(), name, read_at(dir_.path() / name), now);
  }

  std::optional<test::ScopedEnv> tz_{std::in_place, "TZ", "EST5"};
  TempDir dir_;
};

TEST_F(Filing, MonthFolderFollowsTheLocalDateOfEachMove) {
  const auto first = dir_.write("a.pdf", "a");
  dir_.write("b.pdf", "b");
  EXPECT_TRUE(file("a.pdf", march_night));
  EXPECT_TRUE(file("b.pdf", march_night + std::chrono::hours{2}));
  EXPECT_EQ(test::read_text(month("2025-03") / "a.pdf"), "a");
  EXPECT_EQ(test::read_text(month("2025-04") / "b.pdf"), "b");
  EXPECT_FALSE(fs::exists(first));
}

TEST_F(Filing, TakesTheNextFreeNameAndNeverReplaces) {
  fs::create_directories(month("2025-03") / "folder.pdf");
  dir_.write("Sent to Pellcove/2025-03/scan.pdf", "old");
  dir_.write("Sent to Pellcove/2025-03/scan (1).pdf", "old 1");

  for (const auto& [name, content] : {std::pair{"scan.pdf", "new"}, std::pair{"folder.pdf", "file"},
                                      std::pair{"README", "1"}, std::pair{"README", "2"}}) {
    dir_.write(name, content);
    EXPECT_TRUE(file(name, march_night)) << name << " " << content;
  }

  EXPECT_EQ(test::read_text(month("2025-03") / "scan.pdf"), "old");
  EXPECT_EQ(test::read_text(month("2025-03") / "scan (1).pdf"), "old 1");
  EXPECT_EQ(test::read_text(month("2025-03") / "scan (2).pdf"), "new");
  EXPECT_EQ(test::read_text(month("2025-03") / "folder (1).pdf"), "file");
  EXPECT_EQ(test::read_text(month("2025-03") / "README"), "1");
  EXPECT_EQ(test::read_text(month("2025-03") / "README (1)"), "2");
}

TEST_F(Filing, AFailedMoveLeavesTheFileInPlace) {
  dir_.write("Sent to Pellcove", "a file where the folder should be");
  const auto scan = dir_.write("scan.pdf", "x");
  EXPECT_FALSE(file("scan.pdf", march_night));
  EXPECT_EQ(test::read_text(scan), "x");
  EXPECT_FALSE(move_to_sent(dir_.path(), "gone.pdf", read_at(scan), march_night));
}

// A name that fills, or nearly fills, the 255 bytes a name may have, in
// characters of each UTF-8 width, with and without an extension: every
// namesake filed after it gets its own name, cut short between characters
// before " (n)" and the extension, and nothing filed is replaced.
TEST_F(Filing, NamesThatFillTheirBytesAreFiledAgainUnderShortenedNames) {
  const auto is_utf8 = [](std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      const auto c = next_utf8_char(text, at);
      if (c.code == U'\uFFFD' && c.bytes != "\xEF\xBF\xBD") return false;
    }
    return true;
  };
  for (const std::string_view letter : {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"}) {  // a é € 𝄞
    for (const std::string_view extension : {".pdf", ""}) {
      for (std::size_t bytes = 250; bytes <= kMaxNameBytes; ++bytes) {
        // ASCII first, so that the end of the stem, where it is cut, is in
        // the wide characters.
        const std::size_t stem_bytes = bytes - extension.size();
        std::string name(stem_bytes % letter.size(), 'x');
        while (name.size() < stem_bytes) name += letter;
        const std::string stem = name;
        name += extension;
        ASSERT_EQ(name.size(), bytes);
        SCOPED_TRACE(std::to_string(letter.size()) + "-byte characters, " + std::to_string(bytes) +
                     " bytes, extension \"" + std::string(extension) + "\"");

        TempDir dir;
        std::vector<std::string> filed;
        for (int copy = 0; copy < 3; ++copy) {
          const std::string content = "copy " + std::to_string(copy);
          dir.write(name, content);
          ASSERT_TRUE(move_to_sent(dir.path(), name, read_at(dir.path() / name), march_night)) << copy;
          EXPECT_FALSE(fs::exists(dir.path() / name));
          const std::string expected = copy == 0 ? name : numbered_name(name, static_cast<unsigned>(copy));
          EXPECT_EQ(test::read_text(dir.path() / "Sent to Pellcove" / "2025-03" / expected), content);
          filed.push_back(expected);
        }
        for (std::size_t n = 1; n < filed.size(); ++n) {
          const std::string& again = filed[n];
          const std::string counter = " (" + std::to_string(n) + ")";
          EXPECT_LE(again.size(), kMaxNameBytes) << again;
          EXPECT_TRUE(again.ends_with(counter + std::string(extension))) << again;
          const std::string cut = again.substr(0, again.size() - counter.size() - extension.size());
          EXPECT_TRUE(stem.starts_with(cut)) << again;
          EXPECT_TRUE(is_utf8(cut)) << again;
          // Cut no shorter than it must be: one more character would not fit.
          if (cut != stem) {
            EXPECT_GT(again.size() + letter.size(), kMaxNameBytes) << again;
          }
        }
        std::set<std::string> in_month;
        for (const auto& entry : fs::directory_iterator(dir.path() / "Sent to Pellcove" / "2025-03"))
          in_month.insert(entry.path().filename().string());
        EXPECT_EQ(in_month, std::set<std::string>(filed.begin(), filed.end()));
      }
    }
  }
}

// Scanners often save every scan under one name, renaming the next one over
// it, or make the file first and write it later. Whenever either happens
// after the scan was read, the scan stays in the folder under its name, to
// be sent in its turn as it is then.
TEST_F(Filing, OnlyTheFileThatWasReadIsFiledAsItWasRead) {
  enum class Change { saved_over, appended, rewritten_same_size };
  struct Case {
    const char* label;
    Change change;
    std::optional<FilingStep> at;  // none: before filing starts
    const char* stays;             // what the name holds afterwards
  };
  for (const auto& c : {
           Case{"saved over before filing", Change::saved_over, std::nullopt, "second"},
           Case{"saved over between the look and the claim", Change::saved_over, FilingStep::claiming, "second"},
           Case{"appended to before filing", Change::appended, std::nullopt, "first, more"},
           Case{"appended to between the look and the claim", Change::appended, FilingStep::claiming,
                "first, more"},
           Case{"appended to once claimed", Change::appended, FilingStep::claimed, "first, more"},
           Case{"rewritten in place, same size", Change::rewritten_same_size, std::nullopt, "FIRST"},
       }) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto scan = dir.write("scan.pdf", "first");
    // An old last write, so that any write is seen whatever the clock's grain.
    ASSERT_TRUE(test::set_written(scan, march_night));
    const auto read = read_at(scan);
    // The scanner still holds the file it made.
    const Fd writer(::open(scan.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    const auto change = [&] {
      switch (c.change) {
        case Change::saved_over:
          dir.write(".next", "second");
          fs::rename(dir.path() / ".next", scan);
          break;
        case Change::appended:
          ASSERT_EQ(::pwrite(writer.get(), ", more", 6, 5), 6);
          break;
        case Change::rewritten_same_size:
          ASSERT_EQ(::pwrite(writer.get(), "FIRST", 5, 0), 5);
          break;
      }
    };
    if (!c.at) change();
    const auto filed = move_to_sent(dir.path(), "scan.pdf", read, march_night, [&](FilingStep step) {
      if (step == c.at) change();
    });
    ASSERT_FALSE(filed);
    EXPECT_EQ(filed.error(), ESTALE);
    EXPECT_EQ(test::read_text(scan), c.stays);
    EXPECT_FALSE(fs::exists(dir.path() / "Sent to Pellcove" / "2025-03" / "scan.pdf"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), c.at ? 2 : 1)
        << "the scan and, when filing got that far, \"Sent to Pellcove\"; no claim";
  }
}

}  // namespace
}  // namespace pellcove
