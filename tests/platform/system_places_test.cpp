// The user's own places: the temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system_places.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Another account can neither list nor write it, and it is no link.
void expect_private_folder(const fs::path& path) {
  const struct stat st = stat_of(path);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
  EXPECT_EQ(st.st_uid, ::geteuid()) << path;
  EXPECT_EQ(st.st_mode & 07777, 0700U) << path;
}

class TemporaryFolder : public testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", (dir.path() / "home").string()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  // The shared folder is never the answer, whatever the environment says.
  ScopedEnv tmpdir{"TMPDIR", "/tmp"};
};

TEST_F(TemporaryFolder, IsAFolderOfTheUsersOwnInTheCacheMadeClosedWhenMissing) {
  const fs::path expected = dir.path() / "cache" / "com.pellcove.desktop" / "tmp";
  EXPECT_EQ(temporary_folder(), expected);
  for (const auto& made : {dir.path() / "cache", expected.parent_path(), expected}) expect_private_folder(made);
  // Asked again, it is the same folder.
  EXPECT_EQ(temporary_folder(), expected);
}

TEST_F(TemporaryFolder, WithoutXdgCacheHomeItLiesInTheHomeCacheFolder) {
  ScopedEnv unset{"XDG_CACHE_HOME", std::nullopt};
  const fs::path expected = dir.path() / "home" / ".cache" / "com.pellcove.desktop" / "tmp";
  EXPECT_EQ(temporary_folder(), expected);
  expect_private_folder(expected);
}

TEST_F(TemporaryFolder, AnExistingFolderOpenToOthersIsClosedAndAnOpenCacheIsLeftAlone) {
  const fs::path cache = dir.path() / "cache";
  const fs::path ours = cache / "com.pellcove.desktop" / "tmp";
  fs::create_directories(ours);
  fs::permissions(cache, fs::perms(0755));
  fs::permissions(ours, fs::perms(0777));
  EXPECT_EQ(temporary_folder(), ours);
  expect_private_folder(ours);
  EXPECT_EQ(stat_of(cache).st_mode & 07777, 0755U);
}

}  // namespace
}  // namespace pellcove
