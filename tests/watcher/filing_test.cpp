#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <iterator>
#include <optional>

#include "support/doubles.hpp"
#include "support/scoped_env.hpp"
#include "support/waiting.hpp"
#include "core/fd.hpp"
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
