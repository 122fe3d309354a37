// The desktop opener against GIO itself: a handler registered the way a
// desktop registers one receives the folder. Each test runs in a
// process of its own, so the XDG folders set here are the ones GIO reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/opener.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;

TEST(GioOpener, HandsTheFolderToTheDesktopsDefaultHandler) {
  test::TempDir dir;
  const fs::path record = dir.path() / "opened.txt";
  const fs::path handler = dir.write("bin/record-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + record.string() + ".part\" && mv \"" +
                                                            record.string() + ".part\" \"" + record.string() + "\"\n");
  ::chmod(handler.c_str(), 0755);
  dir.write("data/applications/pellcove-test-recorder.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + handler.string() +
                " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
  dir.write("config/mimeapps.list", "[Default Applications]\ninode/directory=pellcove-test-recorder.desktop\n");
  test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", (dir.path() / "none").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  test::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (dir.path() / "none").string());

  // A name that a shell would split or expand, to show none is involved.
  const fs::path folder = dir.path() / "Côté & Fils $HOME; 2024";
  fs::create_directories(folder);
  make_desktop_opener()->open(folder);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
  // GIO gives a local handler the path back from the URI, whole, as one argument.
  EXPECT_EQ(test::read_text(record), folder.string());
}

TEST(GioOpener, APathNothingCanOpenIsDropped) {
  test::TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", (dir.path() / "none").string());
  auto opener = make_desktop_opener();
  opener->open(dir.path() / "missing");
  opener->open("relative/path");
}

}  // namespace
}  // namespace pellcove
