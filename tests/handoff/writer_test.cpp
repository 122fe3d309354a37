#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "handoff/handoff.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class WriteHandOffFiles : public testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path() / "Pellcove for TaxCycle";
  HandOffFolder folder{root, "Acme", "TaxCycle 2024 - 2025-03-14 09-05-27"};
};

TEST_F(WriteHandOffFiles, CreatesTheFoldersAndWritesEveryFileInOrder) {
  auto written = write_handoff_files(folder, {{"T4A-1.xml", "<slip/>"}, {"NOTES.txt", "read me"},
                                              {"T4A-1.xml", "second"}, {"empty.csv", ""}});
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->folder, folder.path());
  EXPECT_EQ(written->files, (std::vector<std::string>{"T4A-1.xml", "NOTES.txt", "T4A-1.xml", "empty.csv"}));
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"NOTES.txt", "T4A-1.xml", "empty.csv"}));
  EXPECT_EQ(read_text(folder.path() / "T4A-1.xml"), "second");
  EXPECT_EQ(read_text(folder.path() / "NOTES.txt"), "read me");
}

TEST_F(WriteHandOffFiles, WithNoFilesStillCreatesTheFolder) {
  auto written = write_handoff_files(folder, {});
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->files.empty());
  EXPECT_TRUE(fs::is_directory(folder.path()));
}

TEST_F(WriteHandOffFiles, ARefusedNameCreatesNothing) {
  for (const char* bad : {"../x.csv", ".hidden", "", "a b.csv"}) {
    auto written = write_handoff_files(folder, {{"ok.csv", "1"}, {bad, "2"}});
    ASSERT_FALSE(written) << bad;
    EXPECT_EQ(written.error().text, "invalid_request");
    EXPECT_FALSE(fs::exists(root)) << bad;
  }
}

TEST_F(WriteHandOffFiles, TheSameSecondNeverOverwritesAnEarlierHandOff) {
  auto first = write_handoff_files(folder, {{"T4.xml", "first"}});
  auto second = write_handoff_files(folder, {{"T4.xml", "second"}});
  auto third = write_handoff_files(folder, {{"T4.xml", "third"}});
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(second->folder, root / "Acme" / (folder.name + " (2)"));
  EXPECT_EQ(third->folder, root / "Acme" / (folder.name + " (3)"));
  EXPECT_EQ(read_text(first->folder / "T4.xml"), "first");
  EXPECT_EQ(read_text(second->folder / "T4.xml"), "second");
}

// Another account's uid, for what only root can set up.
constexpr uid_t kOtherUid = 65534;

bool can_act_for_others() { return ::geteuid() == 0; }

TEST_F(WriteHandOffFiles, AClientFolderLinkIsFollowedOnlyWhenItIsTheUsersOwn) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root);
  // The user keeps this client's hand-offs on another disk, through a link
  // of their own, relative to the root.
  fs::create_directory_symlink("../elsewhere", root / "Acme");
  auto written = write_handoff_files(folder, {{"T4.xml", "mine"}});
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->folder, folder.path());
  EXPECT_EQ(read_text(elsewhere / folder.name / "T4.xml"), "mine");

  if (!can_act_for_others()) GTEST_SKIP() << "a link of another account needs root to make";
  // The same link made by another account leads nowhere.
  ASSERT_EQ(::lchown((root / "Acme").c_str(), kOtherUid, kOtherUid), 0);
  written = write_handoff_files(folder, {{"T4.xml", "secret"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "folder_not_writable");
  EXPECT_EQ(names_in(elsewhere), (std::vector<std::string>{folder.name}));
}

TEST_F(WriteHandOffFiles, ALinkWhereTheHandOffFolderWouldGoIsPassedBy) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root / "Acme");
  fs::create_directory_symlink(elsewhere, folder.path());
  auto written = write_handoff_files(folder, {{"T4.xml", "secret"}});
  ASSERT_TRUE(written);
  EXPECT_EQ(written->folder.filename(), folder.name + " (2)");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Whoever else may write in the root can put their own folder where the
// client's goes; such a root is refused before anything is made in it.
TEST_F(WriteHandOffFiles, ARootOthersMayWriteInOrThatIsNotTheUsersIsRefused) {
  for (const auto mode : {fs::perms(0777), fs::perms(01777), fs::perms(0703)}) {
    fs::create_directories(root);
    fs::permissions(root, mode);
    auto written = write_handoff_files(folder, {{"T4.xml", "x"}});
    ASSERT_FALSE(written) << static_cast<int>(mode);
    EXPECT_EQ(written.error().text, "folder_not_writable");
    EXPECT_TRUE(fs::is_empty(root));
  }
  // Open to the user's group only, as a folder shared with colleagues may be.
  fs::permissions(root, fs::perms(0775));
  EXPECT_TRUE(write_handoff_files(folder, {{"T4.xml", "x"}}));

  if (!can_act_for_others()) GTEST_SKIP() << "a root of another account needs root to make";
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
  // Also when the user chose it, and also behind a link of the user's own.
  fs::create_directory_symlink(theirs, dir.path() / "link-to-theirs");
  for (const auto& chosen : {theirs, dir.path() / "link-to-theirs"}) {
    const HandOffFolder there{chosen, "Acme", folder.name};
    auto written = write_handoff_files(there, {{"T4.xml", "x"}});
    ASSERT_FALSE(written) << chosen;
    EXPECT_EQ(written.error().text, "folder_not_writable");
  }
  EXPECT_TRUE(fs::is_empty(theirs));
}

// Inside a root that is the user's own, the client and hand-off folders are
// made as any folder of the user's: the umask says who else may read them.
TEST_F(WriteHandOffFiles, TheFoldersMadeFollowTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    TempDir here;
    const HandOffFolder inside{here.path() / "root", "Acme", folder.name};
    const mode_t previous = ::umask(mask);
    auto written = write_handoff_files(inside, {{"T4.xml", "x"}});
    ::umask(previous);
    ASSERT_TRUE(written) << written.error().text;
    for (const auto& made : {inside.root / "Acme", inside.path()}) {
      struct stat st {};
      ASSERT_EQ(::stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << made << " umask " << mask;
    }
  }
}

TEST_F(WriteHandOffFiles, TheRootItselfMayBeALink) {
  const fs::path documents = dir.path() / "real-documents";
  fs::create_directories(documents);
  fs::create_directory_symlink(documents, root);
  auto written = write_handoff_files(folder, {{"T4.xml", "x"}});
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(read_text(documents / "Acme" / folder.name / "T4.xml"), "x");
}

TEST_F(WriteHandOffFiles, AFileInTheWayOfTheRootIsNotWritable) {
  dir.write("Pellcove for TaxCycle", "a file");
  auto written = write_handoff_files(folder, {{"T4.xml", "x"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "folder_not_writable");
}

// Limits the size of any file this process writes, for the life of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
};

TEST_F(WriteHandOffFiles, AFileThatCannotBeWrittenWholeLeavesNoPartOfItself) {
  Result<WrittenHandOff> written = fail("not run");
  {
    FileSizeLimit limit(4096);
    written = write_handoff_files(folder, {{"small.csv", "1,2"}, {"big.xml", std::string(10000, 'x')},
                                           {"after.txt", "3"}});
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "folder_not_writable");
  // The file before it stays; no truncated worksheet and no temporary file.
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"small.csv"}));
}

}  // namespace
}  // namespace pellcove
