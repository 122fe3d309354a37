// The demo (./run.sh) keeps everything of its run in its own folder: its
// hand-offs to TaxCycle go to the run's own Documents folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/state.hpp"
#include "handoff/handoff.hpp"
#include "printer/account_folder.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"

namespace pellcove::test {
namespace {

namespace fs = std::filesystem;

// Runs the demo's folder script on `run`; gives what it printed.
std::string lay_out_demo(const fs::path& run) {
  const fs::path printed = run.parent_path() / "printed.txt";
  const std::string command = std::string("'") + PELLCOVE_DEMO_FOLDERS_SCRIPT + "' \"$DEMO_RUN\" >'" +
                              printed.string() + "'";
  ScopedEnv folder("DEMO_RUN", run.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << run;
  return read_text(printed);
}

TEST(DemoFolders, TheHandOffRootLiesInTheRunsOwnDocumentsFolder) {
  TempDir dir;
  const fs::path run = dir.path() / "build-run" / "demo";
  fs::create_directories(run / "left from the last run");
  EXPECT_EQ(lay_out_demo(run), "");
  EXPECT_FALSE(fs::exists(run / "left from the last run"));

  ScopedEnv config("XDG_CONFIG_HOME", (run / "config").string());
  ScopedEnv home("HOME", dir.path().string());
  auto state = make_state(run / "config" / "com.pellcove.desktop.demo");
  EXPECT_EQ(handoff_root(*state), run / "Documents" / kDefaultRootName);
  EXPECT_TRUE(fs::is_directory(run / "Documents"));
  for (const char* folder : {"cache", "data", "scans", "programdata/Pellcove/Print"})
    EXPECT_TRUE(fs::is_directory(run / folder)) << folder;
  // What is copied to the port the run names is taken as this account's own.
  ScopedEnv program_data("ProgramData", (run / "programdata").string());
  EXPECT_EQ(own_account_port().kind, AccountPort::Kind::own);
}

// A path the file cannot name is not written half-right: the run says where
// the hand-offs go instead.
TEST(DemoFolders, APathTheFileCannotHoldIsToldNotWritten) {
  TempDir dir;
  for (const char* name : {"demo \"quoted\"", "demo $HOME", "demo back\\slash"}) {
    const fs::path run = dir.path() / name;
    EXPECT_NE(lay_out_demo(run).find("temporary folder"), std::string::npos) << name;
    EXPECT_TRUE(fs::is_directory(run / "Documents")) << name;
    EXPECT_FALSE(fs::exists(run / "config" / "user-dirs.dirs")) << name;
  }
}

}  // namespace
}  // namespace pellcove::test
