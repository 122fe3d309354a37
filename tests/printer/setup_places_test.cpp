// Where the printer's programs find each other and the print folder, so
// that the set-up, the backend and the program agree on one folder and any
// copy of the install tree works as a whole.
#include <gtest/gtest.h>

#include "printer/cups_printer.hpp"
#include "printer/cups_setup.hpp"
#include "printer/printer.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;

TEST(PrintFolder, TheSetUpTakesTheMachinesFolderWhateverItsEnvironment) {
  test::ScopedEnv env("ProgramData", "/data/all users");
  EXPECT_EQ(print_folder(), "/data/all users/Pellcove/Print");
  EXPECT_EQ(machine_print_folder(), "/var/lib/Pellcove/Print");
  EXPECT_EQ(cups_places_of("/usr/libexec/pellcove/pellcove-printer-setup").print_folder,
            machine_print_folder());
}

TEST(DeviceUri, NamesThePrintFolderTheBackendWritesInto) {
  for (const fs::path folder : {"/var/lib/Pellcove/Print", "/srv/print for all/%20 é?#x"}) {
    const auto uri = device_uri_for(folder);
    EXPECT_TRUE(uri.starts_with("pellcove:")) << uri;
    EXPECT_EQ(print_folder_of(uri), folder) << uri;
  }
  const struct {
    const char* uri;
    std::optional<fs::path> folder;
  } cases[] = {
      {"pellcove:/", machine_print_folder()},
      {"pellcove:///srv/print", fs::path("/srv/print")},
      {"pellcove://host/srv/print", std::nullopt},
      {"pellcove://user@/srv/print", std::nullopt},
      {"ipp://localhost/printers/Pellcove", std::nullopt},
      {"pellcove:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(print_folder_of(c.uri), c.folder) << c.uri;
}

// Each program finds the others relative to its own file: in the install
// tree's layout (a prefix, a per-user versions folder), else beside it (the
// build tree).
TEST(SetupProgram, FoundFromAVersionsTreeAndFromTheBuildTree) {
  test::TempDir temp;
  const auto version = temp.path() / "versions" / "0.3.0";
  for (const char* file : {"bin/pellcove-desktop", "libexec/pellcove/pellcove-printer-setup",
                           "libexec/pellcove/pellcove-cups-backend", "share/pellcove/pellcove.ppd"}) {
    temp.write(fs::path("versions/0.3.0") / file, "");
  }
  const auto setup = setup_program_of(version / "bin/pellcove-desktop");
  EXPECT_EQ(setup, version / "libexec/pellcove/pellcove-printer-setup");
  const auto places = cups_places_of(setup);
  EXPECT_EQ(places.backend_program, version / "libexec/pellcove/pellcove-cups-backend");
  EXPECT_EQ(places.ppd, version / "share/pellcove/pellcove.ppd");

  const fs::path built_setup = PELLCOVE_TEST_SETUP_PROGRAM;
  EXPECT_EQ(setup_program_of(PELLCOVE_TEST_DESKTOP_PROGRAM), built_setup);
  const auto built = cups_places_of(built_setup);
  EXPECT_EQ(built.backend_program, PELLCOVE_TEST_CUPS_BACKEND);
  EXPECT_EQ(test::read_text(built.ppd), test::read_text(PELLCOVE_TEST_PPD));
}

}  // namespace
}  // namespace pellcove
