// The package's installer over small package trees whose program is a script
// that tells its version: the layout it makes, the menu entry the desktop
// reads, going forward and back, and taking it all away again.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "support/doubles.hpp"
#include "support/param_name.hpp"
#include "update_fixtures.hpp"
#include "updates/installer.hpp"
#include "updates/package.hpp"

namespace pellcove::test {
namespace {
namespace fs = std::filesystem;

// The entry as the package ships it names the program bare in Exec; FirstInstall expects the
// installed copy's Exec to resolve to the absolute path through `current`, so the installer
// rewrites that key rather than copying the entry as it is.
constexpr const char* kEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Pellcove Desktop\n"
    "Comment=Scans and printed PDFs to Pellcove\n"
    "Exec=pellcove-desktop\n"
    "Icon=com.pellcove.desktop\n"
    "Terminal=false\n"
    "Categories=Office;\n";

// Paths below share/icons/hicolor in both the package tree and the data home; each icon's content
// is its own path plus the version, so a test can tell which version's icon is in place.
const std::vector<std::string> kIcons = {"16x16/apps/com.pellcove.desktop.png",
                                         "256x256/apps/com.pellcove.desktop.png",
                                         "scalable/apps/com.pellcove.desktop.svg"};

// An unpacked package as the install rules lay it out, in `dir`/`name`.
fs::path write_package(const TempDir& dir, const std::string& name, const std::string& version) {
  // dir.write returns the file it wrote, so two parent_path calls climb from bin/pellcove-desktop
  // back to the tree's root; the script prints the version only when its first argument is
  // --version.
  const fs::path tree = dir.write(name + "/bin/pellcove-desktop",
                                  "#!/bin/sh\n[ \"$1\" = --version ] && echo " + version + "\n")
                            .parent_path()
                            .parent_path();
  // Sets the mode to owner read, write and execute, so the installer can run the script to learn
  // its version.
  fs::permissions(tree / "bin/pellcove-desktop", fs::perms::owner_all);
  dir.write(name + "/libexec/pellcove/pellcove-install", "installer");
  // The version in the content lets a test tell through `current` which version's tree is live.
  dir.write(name + "/share/pellcove/pellcove.ppd", "ppd " + version);
  dir.write(name + "/share/applications/com.pellcove.desktop.desktop", kEntry);
  for (const auto& icon : kIcons) dir.write(name + "/share/icons/hicolor/" + icon, icon + " " + version);
  return tree;
}

// Sorted, so a listing compares with a literal list whatever order the directory yields; links
// appear by their own names like any other entry.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What desktop-file-validate says of `entry`; empty when it finds nothing.
std::string validate(const fs::path& entry) {
  // Single quotes keep the shell from expanding the path, and 2>&1 gathers the tool's complaints
  // from stderr into the same pipe.
  const std::string command = "desktop-file-validate '" + entry.string() + "' 2>&1";
  std::string said;
  FILE* pipe = ::popen(command.c_str(), "r");
  // Returns text rather than empty so that EXPECT_EQ(validate(...), "") fails instead of passing
  // when the tool cannot run.
  if (!pipe) return "cannot run desktop-file-validate";
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) said += buffer;
  // A non-zero exit with nothing printed still has to fail the empty-string check, so it gets a
  // message of its own.
  if (::pclose(pipe) != 0 && said.empty()) said = "desktop-file-validate failed";
  return said;
}

// The command line of the entry's Exec key, read as the desktop reads it
// ("%%" is the field code of a per cent sign).
std::vector<std::string> exec_arguments(const fs::path& entry) {
  // Loads the entry with GKeyFile, splits Exec with g_shell_parse_argv, then undoes the desktop
  // field escape; any failure to load or parse gives an empty vector, which the size check in
  // FirstInstall reports.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** arg = argv; *arg; ++arg) {
        std::string argument = *arg;
        // Erasing one character at `at` and searching again from at + 1 turns each pair into one
        // sign: "/h/100%%" becomes "/h/100%", and "%%%%" becomes "%%" rather than "%".
        for (auto at = argument.find("%%"); at != std::string::npos; at = argument.find("%%", at + 1))
          argument.erase(at, 1);
        out.push_back(argument);
      }
      // argv exists only when g_shell_parse_argv succeeded, so it is freed only inside that
      // branch.
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return out;
}

// Each install writes a fresh tree, package-1, package-2 and so on, so one install's source never
// overwrites another's.
class Installer : public ::testing::Test {
 protected:
  Result<Installed> install(const std::string& version, bool allow_older = false) {
    const fs::path tree = write_package(dir, "package-" + std::to_string(++packages), version);
    return install_package_tree({.tree = tree, .allow_older = allow_older}, places);
  }
  fs::path root() const { return places.versions_root(); }
  // read_symlink returns the link's stored target, so the bare version name expected in the tests
  // means the link is relative to the versions folder.
  std::string current() const { return fs::read_symlink(root() / "current").string(); }

  TempDir dir;
  // Members are built in declaration order, so `dir` already exists when `places` takes its path.
  InstallPlaces places{dir.path() / "data"};
  int packages = 0;
};

struct HomeCase {
  std::string label;
  std::string data_home;
};

class FirstInstall : public Installer, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(FirstInstall, LaysOutTheTreeAndPutsTheProgramInTheMenu) {
  // Set before the install so that the menu entry and icons go under this data home; the quoting
  // case fills the path with shell and field-code characters, so Exec escaping is checked end to
  // end through validate, g_shell_parse_argv and actually starting the program.
  places.data_home = dir.path() / GetParam().data_home;
  auto installed = install("0.3.0");
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  EXPECT_EQ(installed->version, "0.3.0");
  // A first install has no version to replace.
  EXPECT_FALSE(installed->previous);
  EXPECT_TRUE(installed->tree_changed && installed->menu_changed);

  // Only the version folder and the link: no staging names from the step are left behind.
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"0.3.0", "current"}));
  EXPECT_EQ(current(), "0.3.0");
  EXPECT_EQ(read_text(root() / "current/share/pellcove/pellcove.ppd"), "ppd 0.3.0");
  EXPECT_TRUE(fs::exists(root() / "current/libexec/pellcove/pellcove-install"));
  EXPECT_EQ(fs::status(root() / "current/bin/pellcove-desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  for (const auto& icon : kIcons)
    EXPECT_EQ(read_text(places.data_home / "icons/hicolor" / icon), icon + " 0.3.0") << icon;

  const fs::path entry = places.data_home / "applications/com.pellcove.desktop.desktop";
  EXPECT_EQ(validate(entry), "");
  const auto command = exec_arguments(entry);
  ASSERT_EQ(command.size(), 1u) << read_text(entry);
  EXPECT_EQ(command[0], (root() / "current/bin/pellcove-desktop").string());
  // Running the parsed Exec proves the entry reaches the installed script, which answers 0.3.0.
  const auto started = probe_program_version(command[0]);
  ASSERT_TRUE(started.ok()) << started.error().text;
  EXPECT_EQ(*started, "0.3.0");
}

INSTANTIATE_TEST_SUITE_P(
    Homes, FirstInstall,
    ::testing::Values(HomeCase{"plain", "data"},
                      HomeCase{"needs_quoting", "my data $HOME \"q\" `x` back\\slash 100% (1)"}),
    LabelName{});

TEST_F(Installer, SameVersionAgainChangesNothing) {
  ASSERT_TRUE(install("0.3.0").ok());
  // The whole data home is compared, so a rewrite with equal content would still count as a change
  // only if Snapshot sees it; the flags must be false either way.
  const Snapshot before = snapshot(places.data_home);
  auto again = install("0.3.0");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_FALSE(again->tree_changed || again->menu_changed);
  EXPECT_EQ(snapshot(places.data_home), before);

  // A menu entry the user deleted comes back, the versions stay as they are.
  const Snapshot versions = snapshot(root());
  // Only the menu entry is gone, so the reinstall must restore it and leave every version folder
  // and the link untouched.
  fs::remove(places.desktop_entry());
  again = install("0.3.0");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_TRUE(again->menu_changed);
  EXPECT_FALSE(again->tree_changed);
  EXPECT_TRUE(fs::exists(places.desktop_entry()));
  EXPECT_EQ(snapshot(root()), versions);
}

struct StepCase {
  std::string label;
  std::string version;
  bool allow_older;
  // A substring the error text must contain; the case's version is refused when this is non-empty.
  std::string refusal;  // empty: installed
  // Expected listing of the versions folder after the step, sorted as names_in returns it.
  std::vector<std::string> names;
  std::string current;
};

class SecondInstall : public Installer, public ::testing::WithParamInterface<StepCase> {};

// 0.2.0 and then 0.3.0 are in place; then the case's version.
TEST_P(SecondInstall, GoesForwardAndGoesBackOnlyWhenTold) {
  ASSERT_TRUE(install("0.2.0").ok());
  ASSERT_TRUE(install("0.3.0").ok());
  const Snapshot before = snapshot(places.data_home);
  // With 0.2.0 then 0.3.0 installed, the install keeps the new version and the one it replaced:
  // going to 0.4.0 drops 0.2.0, while a refusal leaves 0.2.0 and 0.3.0 as they were.
  auto result = install(GetParam().version, GetParam().allow_older);
  if (GetParam().refusal.empty()) {
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result->previous, "0.3.0");
    // Icons are replaced by the new version's, here the 16x16 one.
    EXPECT_EQ(read_text(places.data_home / "icons/hicolor" / kIcons[0]), kIcons[0] + " " + GetParam().version);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text.find(GetParam().refusal), std::string::npos) << result.error().text;
    // A refused step must leave the whole data home unchanged, icons and menu entry included.
    EXPECT_EQ(snapshot(places.data_home), before);
  }
  EXPECT_EQ(names_in(root()), GetParam().names);
  EXPECT_EQ(current(), GetParam().current);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SecondInstall,
    ::testing::Values(
        StepCase{"newer", "0.4.0", false, "", {"0.3.0", "0.4.0", "current"}, "0.4.0"},
        StepCase{"older_refused", "0.2.0", false, "older than the installed 0.3.0", {"0.2.0", "0.3.0", "current"}, "0.3.0"},
        StepCase{"older_when_told", "0.2.0", true, "", {"0.2.0", "0.3.0", "current"}, "0.2.0"},
        StepCase{"pre_release_is_older", "0.3.0-rc.1", false, "older", {"0.2.0", "0.3.0", "current"}, "0.3.0"}),
    LabelName{});

struct BadTreeCase {
  std::string label;
  // Mutates the freshly written tree before the install; `dir` is passed for cases that rewrite a
  // file through it.
  std::function<void(const TempDir&, const fs::path&)> spoil;
  std::string refusal;
};

class BadTree : public Installer, public ::testing::WithParamInterface<BadTreeCase> {};

TEST_P(BadTree, IsRefusedWithNothingInstalled) {
  const fs::path tree = write_package(dir, "package", "0.3.0");
  GetParam().spoil(dir, tree);
  auto result = install_package_tree({.tree = tree}, places);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text.find(GetParam().refusal), std::string::npos) << result.error().text;
  // A refused install may leave empty folders behind, but no file, link or other non-directory
  // entry.
  if (fs::exists(places.data_home)) {
    for (const auto& entry : fs::recursive_directory_iterator(places.data_home))
      EXPECT_TRUE(entry.is_directory()) << entry.path() << " was left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, BadTree,
    ::testing::Values(
        // A prefix such as /usr or ~/.local holds far more than the package.
        BadTreeCase{"other_files_beside_the_package",
                    [](const TempDir&, const fs::path& tree) { std::ofstream(tree / "share/notes.txt") << "x"; },
                    "holds share/notes.txt, which is not part of the package"},
        // Unpacked where the package was downloaded, beside its own tarball.
        BadTreeCase{"the_package_tarball_beside_it",
                    [](const TempDir&, const fs::path& tree) {
                      // Only the file's name matters here: the refusal must name it.
                      std::ofstream(tree / "pellcove-desktop-0.3.0-linux-x86_64.tar.gz") << "\x1f\x8b";
                    }, "holds pellcove-desktop-0.3.0-linux-x86_64.tar.gz, which is not part"},
        BadTreeCase{"a_name_like_the_package_s",
                    [](const TempDir&, const fs::path& tree) {
                      // The name shares the package's prefix and folder, so matching by prefix
                      // would let it through; the refusal still names it.
                      std::ofstream(tree / "share/pellcove/pellcove-notes.txt") << "x";
                    }, "holds share/pellcove/pellcove-notes.txt, which is not part"},
        BadTreeCase{"an_empty_folder",
                    [](const TempDir&, const fs::path& tree) { fs::create_directory(tree / "pellcove-backup"); },
                    "holds pellcove-backup, which is not part"},
        BadTreeCase{"a_link_where_the_package_has_a_file",
                    [](const TempDir&, const fs::path& tree) {
                      fs::remove(tree / "share/pellcove/pellcove.ppd");
                      // The path is one the package owns, but as a link pointing up out of the
                      // tree it is refused, so entries are checked by type as well as by path.
                      fs::create_symlink("../../../..", tree / "share/pellcove/pellcove.ppd");
                    }, "holds share/pellcove/pellcove.ppd, which is not part"},
        BadTreeCase{"no_program",
                    [](const TempDir&, const fs::path& tree) { fs::remove(tree / "bin/pellcove-desktop"); },
                    "holds no bin/pellcove-desktop"},
        BadTreeCase{"program_without_a_version",
                    [](const TempDir& dir, const fs::path&) {
                      // The rewritten script prints a word that is not a version whatever its
                      // arguments.
                      dir.write("package/bin/pellcove-desktop", "#!/bin/sh\necho latest\n");
                    }, "not a version"},
        BadTreeCase{"no_desktop_entry",
                    [](const TempDir&, const fs::path& tree) {
                      fs::remove(tree / "share/applications/com.pellcove.desktop.desktop");
                    }, "no desktop entry"}),
    LabelName{});

TEST_F(Installer, UninstallRemovesWhatItPlacedAndNothingElse) {
  // What is not the installer's: the user's settings, another program's
  // menu entry and icon, and an icon of the user's named after ours.
  const fs::path settings = dir.write("config/com.pellcove.desktop/settings.json", "{}");
  // The user's files sit in the same data home the installer uses, so uninstall must pick out only
  // what it placed.
  const fs::path other_entry = dir.write("data/applications/other.desktop", "[Desktop Entry]\n");
  const fs::path other_icon = dir.write("data/icons/hicolor/16x16/apps/other.png", "png");
  const fs::path own_icon = dir.write("data/icons/hicolor/16x16/apps/com.pellcove.desktop.mine.png", "png");
  ASSERT_TRUE(install("0.3.0").ok());
  ASSERT_TRUE(install("0.4.0").ok());

  auto removed = uninstall_per_user(places);
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  // Five entries here: two plus one for each of the three icons.
  EXPECT_EQ(removed->removed.size(), 2 + kIcons.size());
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_directory()) left.push_back(entry.path().lexically_relative(dir.path()).string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{settings.lexically_relative(dir.path()).string(),
                                    other_entry.lexically_relative(dir.path()).string(),
                                    other_icon.lexically_relative(dir.path()).string(),
                                    own_icon.lexically_relative(dir.path()).string()};
  // The source trees are still there after both installs and the uninstall, so installing copies
  // from a tree rather than moving it.
  for (const std::string package : {"package-1", "package-2"}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / package))
      if (!entry.is_directory()) expected.push_back(entry.path().lexically_relative(dir.path()).string());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // Folders emptied by the uninstall are pruned: 256x256 held only our icon and is gone, while
  // 16x16 stays because it still holds the user's files.
  EXPECT_FALSE(fs::exists(places.data_home / "pellcove-desktop"));
  EXPECT_FALSE(fs::exists(places.data_home / "icons/hicolor/256x256"));

  // A second uninstall finds nothing to remove and still succeeds.
  auto again = uninstall_per_user(places);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_TRUE(again->removed.empty());
}

// The versions folder may hold what the user put there: only the version
// folders, `current` and the staging names left by a cut-off step are the
// install's to remove, going forward and when it is all taken away.
TEST_F(Installer, TouchesNothingInTheVersionsFolderThatItDidNotPlace) {
  ASSERT_TRUE(install("0.2.0").ok());
  dir.write("data/pellcove-desktop/versions/notes.txt", "mine");
  dir.write("data/pellcove-desktop/versions/Work/report.pdf", "%PDF-1.4");
  // Staging and temporary link names of this shape count as the install's own leftovers and are
  // cleared, not kept as strays.
  dir.write("data/pellcove-desktop/versions/.staging-0123456789ab/bin/pellcove-desktop", "cut off");
  fs::create_symlink("0.2.0", root() / ".current-0123456789ab");
  // A link named like a version is not a version folder the install made, so it is kept as a
  // stray.
  fs::create_symlink("../../elsewhere", root() / "0.1.0");
  const std::vector<std::string> strays{"0.1.0", "Work", "notes.txt"};

  ASSERT_TRUE(install("0.3.0").ok());
  ASSERT_TRUE(install("0.4.0").ok());
  // Both leftovers and 0.2.0 are gone by now, while the user's entries stay beside the two
  // versions.
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"0.1.0", "0.3.0", "0.4.0", "Work", "current", "notes.txt"}));
  const Snapshot kept = snapshot(root() / "Work");

  auto removed = uninstall_per_user(places);
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  EXPECT_EQ(names_in(root()), strays);
  EXPECT_EQ(snapshot(root() / "Work"), kept);
  EXPECT_EQ(read_text(root() / "notes.txt"), "mine");
  // The versions folder stays because strays remain in it, and 0.4.0 is reported once.
  EXPECT_EQ(std::count(removed->removed.begin(), removed->removed.end(), root()), 0);
  EXPECT_EQ(std::count(removed->removed.begin(), removed->removed.end(), root() / "0.4.0"), 1);
  std::vector<std::string> left;
  // `kept` reports what was left, compared relative to the versions folder.
  for (const auto& path : removed->kept) left.push_back(path.lexically_relative(root()).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, strays);
  EXPECT_FALSE(fs::exists(places.desktop_entry()));
}

TEST(DesktopExec, QuotesAndEscapesAsTheFormatAsks) {
  EXPECT_EQ(desktop_exec_argument("/home/ann/bin/p"), "/home/ann/bin/p");
  // A space forces double quotes around the whole argument.
  EXPECT_EQ(desktop_exec_argument("/home/a b/p"), "\"/home/a b/p\"");
  // Inside quotes $, ` and " each get a backslash, which the entry's string escaping then doubles:
  // "$x" is written as two backslashes followed by $x.
  EXPECT_EQ(desktop_exec_argument("/h/$x/`y`/\"z\""), "\"/h/\\\\$x/\\\\`y\\\\`/\\\\\"z\\\\\"\"");
  // A backslash forces quoting even without a space and ends up as four: one escape for quoting,
  // then each doubled again.
  EXPECT_EQ(desktop_exec_argument("/h/a\\b"), "\"/h/a\\\\\\\\b\"");
  // A per cent sign is doubled whether or not the argument is quoted.
  EXPECT_EQ(desktop_exec_argument("/h/100%"), "/h/100%%");
  // A line break cannot be written in an Exec value at all, so no argument is produced.
  EXPECT_EQ(desktop_exec_argument("/h/line\nbreak"), std::nullopt);
  EXPECT_EQ(desktop_exec_argument("/h/\xC0\xAF"), std::nullopt);
}

}  // namespace
}  // namespace pellcove::test
