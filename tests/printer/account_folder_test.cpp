// Where the program of an account takes printed documents from: its own
// folder under the print folder, or earlier versions' shared print folder
// until the printer is added again; never a folder that is not its own or
// that others may open.
#include "printer/account_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/doubles.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using Kind = AccountPort::Kind;

// Each row builds a layout under Print and checks what locate_account_port picks for marie. It
// expects kind none with no usable folder, own for her folder at 0700 (even beside a shared one),
// and shared for a Print folder open to all at 0777. It expects refused when her name is taken by
// a folder open to others, a link, a file, or another user's folder.
TEST(AccountPort, OnlyTheAccountsOwnFolderOrTheSharedFolderOfEarlierVersions) {
  test::TempDir temp;
  const fs::path print = temp.path() / "Print";
  const fs::path own = print / "marie";
  // Her ids are the test process's own, so every folder the test makes belongs to her.
  const LocalAccount marie{"marie", ::geteuid(), ::getegid()};
  const auto folder = [&](const fs::path& path, unsigned mode) {
    fs::create_directory(path);
    // Setting the mode after creating the folder bypasses the umask, so each row gets exactly the
    // mode it names.
    fs::permissions(path, fs::perms(mode));
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    // Handing a folder to another user id with chown needs root, so such rows are skipped
    // otherwise.
    bool needs_root;
    Kind kind;
    fs::path from;  // the folder it takes from
  };
  const Case cases[] = {
      {"no print folder", [] {}, false, Kind::none, {}},
      {"a print folder of root's layout, no folder of its own yet", [&] { folder(print, 0755); },
       false, Kind::none, {}},
      {"its own folder", [&] { folder(print, 0755), folder(own, 0700); }, false, Kind::own,
       own},
      {"the shared folder of earlier versions", [&] { folder(print, 0777); }, false, Kind::shared,
       print},
      {"its own folder beats the shared one", [&] { folder(print, 0777), folder(own, 0700); },
       false, Kind::own, own},
      {"its own folder, open to others", [&] { folder(print, 0755), folder(own, 0750); }, false,
       Kind::refused, {}},
      {"a link in place of its folder",
       [&] {
         folder(print, 0777);
         folder(temp.path() / "elsewhere", 0700);
         fs::create_directory_symlink(temp.path() / "elsewhere", own);
       },
       false, Kind::refused, {}},
      {"a file in place of its folder",
       [&] {
         folder(print, 0777);
         temp.write("Print/marie", "%PDF-1.4");
       },
       false, Kind::refused, {}},
      {"a folder of its name that another account owns",
       [&] {
         folder(print, 0777);
         folder(own, 0700);
         ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
       },
       true, Kind::refused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // Each row starts from nothing, including the link row's target folder.
    fs::remove_all(print);
    fs::remove_all(temp.path() / "elsewhere");
    c.make();
    const auto port = locate_account_port(print, marie);
    EXPECT_EQ(port.kind, c.kind);
    // Rows of kind none or refused expect an empty folder path.
    EXPECT_EQ(port.folder, c.from);
  }
}

TEST(AccountPort, AnAccountNameThatCannotNameAFolderHasNoPort) {
  test::TempDir temp;
  fs::create_directory(temp.path() / "Print");
  fs::permissions(temp.path() / "Print", fs::perms(0777));
  // Print is open to all here, which for a fitting name with no folder of its own gives kind
  // shared; these names give none instead.
  for (const char* name : {"", ".hidden", "a/b", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fits_as_folder_name(name));
    EXPECT_EQ(locate_account_port(temp.path() / "Print", {name, ::geteuid(), ::getegid()}).kind,
              Kind::none);
  }
  // A dot inside a name fits; only a leading one, as in .hidden, is refused among the names
  // tested.
  EXPECT_TRUE(fits_as_folder_name("marie.dupont"));
}

// Looks up the account running the test both by id and by name and expects the same ids. An
// unknown name and the empty name find nothing.
TEST(LocalAccount, FoundByNameAndByIdOrNotAtAll) {
  const auto self = local_account_of(::geteuid());
  ASSERT_TRUE(self);
  const auto named = local_account_named(self->name);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->uid, self->uid);
  EXPECT_EQ(named->gid, self->gid);
  EXPECT_FALSE(local_account_named("no-such-account-here"));
  EXPECT_FALSE(local_account_named(""));
}

}  // namespace
}  // namespace pellcove
