// The package's installer, libexec/pellcove/pellcove-install in the install
// tree. Run from an unpacked package, it installs that package for the user
// who runs it; with --uninstall it removes such an install again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/state.hpp"
#include "platform/system_places.hpp"
#include "printer/cups_printer.hpp"
#include "updates/installer.hpp"

namespace {
namespace fs = std::filesystem;
using namespace pellcove;

// Printed to stdout for --help, and to stderr when the arguments are refused.
constexpr const char* kUsage =
    "Usage: pellcove-install [--downgrade]\n"
    "       pellcove-install --uninstall\n"
    "\n"
    "Run from an unpacked Pellcove Desktop package, installs it for you:\n"
    "the program goes into $XDG_DATA_HOME/pellcove-desktop/versions (else\n"
    "~/.local/share/...), where it updates itself, and into the desktop's menu.\n"
    "Installing the version in use again only puts its menu entry and icons\n"
    "back; an older version than the one in use is installed only with\n"
    "--downgrade.\n"
    "\n"
    "--uninstall removes the installed versions, the menu entry and the icons,\n"
    "and keeps your settings, sent ledger, printed documents, hand-offs and the\n"
    "program's cache folder.\n";

// The tree this program was installed into: it sits in PELLCOVE_INSTALLER_FOLDER
// (libexec/pellcove) of that tree.
std::optional<fs::path> own_tree() {
  // An empty own_program() result gives nothing. Otherwise the parts of PELLCOVE_INSTALLER_FOLDER
  // are matched from last to first against the program's folders. For example, with the program at
  // /x/pkg/libexec/pellcove/pellcove-install and the folder libexec/pellcove, "pellcove" and then
  // "libexec" are matched and stripped, leaving /x/pkg. The first mismatch gives nothing.
  const fs::path self = own_program();
  if (self.empty()) return std::nullopt;
  fs::path tree = self.parent_path();
  const fs::path folder(PELLCOVE_INSTALLER_FOLDER);
  for (auto part = folder.end(); part != folder.begin();) {
    --part;
    if (tree.filename() != *part) return std::nullopt;
    tree = tree.parent_path();
  }
  return tree;
}

// Returns the process exit code: 0 when installed or already in place, 1 on any failure.
int install(bool allow_older, const InstallPlaces& places) {
  const auto tree = own_tree();
  if (!tree) {
    std::fprintf(stderr, "pellcove-install: run me from an unpacked package (%s/pellcove-install)\n",
                 PELLCOVE_INSTALLER_FOLDER);
    return 1;
  }
  auto installed = install_package_tree({.tree = *tree, .allow_older = allow_older}, places);
  if (!installed) {
    // The --downgrade hint is added only when the error text contains "is older than", so it
    // depends on the wording install_package_tree uses.
    const bool older = installed.error().text.find("is older than") != std::string::npos;
    std::fprintf(stderr, "pellcove-install: %s%s\n", installed.error().text.c_str(),
                 older ? " (--downgrade installs it all the same)" : "");
    return 1;
  }
  // The printed start command goes through kCurrentLink rather than the versioned folder, so it
  // stays valid after later updates change the link.
  const fs::path program = places.versions_root() / kCurrentLink / kProgramInTree;
  // tree_changed false means this version was in place already; menu_changed then tells whether
  // the menu entry and icons had to be restored.
  if (!installed->tree_changed) {
    std::printf("Pellcove Desktop %s is installed already%s.\n", installed->version.c_str(),
                installed->menu_changed ? "; its menu entry and icons are back in place" : ": nothing changed");
    return 0;
  }
  std::printf("Pellcove Desktop %s is installed", installed->version.c_str());
  if (installed->previous) std::printf(" (in place of %s)", installed->previous->c_str());
  std::printf(" in %s\nand in the desktop's menu. It starts with %s\n", places.versions_root().c_str(),
              program.c_str());
  if (installed->previous)
    std::printf("A Pellcove Desktop that is running keeps its version until it is quit and started again.\n");
  return 0;
}

// Returns 1 if uninstall_per_user fails, else 0 after listing what was removed and what was left.
int uninstall(const InstallPlaces& places) {
  auto done = uninstall_per_user(places);
  if (!done) {
    std::fprintf(stderr, "pellcove-install: %s\n", done.error().text.c_str());
    return 1;
  }
  // Nothing removed is still success: the exit code stays 0.
  if (done->removed.empty()) {
    std::printf("Pellcove Desktop was not installed for you under %s: nothing removed.\n", places.data_home.c_str());
  } else {
    std::printf("Removed:\n");
    for (const auto& path : done->removed) std::printf("  %s\n", path.c_str());
  }
  std::printf("Left in place:\n");
  for (const auto& path : done->kept) std::printf("  %s, which no install put there\n", path.c_str());
  // When user_base_folder gives nothing, the path is empty and that line is skipped; the same
  // holds for the cache folder below.
  const fs::path config = user_base_folder("XDG_CONFIG_HOME", ".config").value_or(fs::path());
  if (!config.empty())
    std::printf("  %s: your settings, the sent ledger and printed documents not yet sent\n",
                (config / kAppIdentifier).c_str());
  const fs::path cache = user_base_folder("XDG_CACHE_HOME", ".cache").value_or(fs::path());
  if (!cache.empty())
    std::printf("  %s: the pages' web cache and, where no Documents folder is named, the\n"
                "  hand-off folders (tmp/Pellcove for TaxCycle)\n",
                (cache / kAppIdentifier).c_str());
  std::printf("  the other hand-off folders and every document sent or filed\n");
  std::printf("  this workstation's pairing, in your keyring\n");
  // Shown only when the print queue exists, since the queue is shared by all accounts and is not
  // removed here.
  if (cups_queue_exists())
    std::printf("  the printer \"Pellcove\", which every account of this computer shares: \"Remove the\n"
                "  printer\" in Pellcove Desktop removes it, else an administrator does\n");
  return 0;
}

}  // namespace

// Arguments are read in order: --help prints the usage and exits 0 at once, while any unknown
// argument exits 2. So "--help --bad" gives 0 but "--bad --help" gives 2. --uninstall together
// with --downgrade is refused with 2 as well.
int main(int argc, char** argv) {
  bool allow_older = false;
  bool remove = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--downgrade") == 0) {
      allow_older = true;
    } else if (std::strcmp(argv[i], "--uninstall") == 0) {
      remove = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (remove && allow_older) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Both modes work from the same per-user data home taken from default_data_home().
  const InstallPlaces places{default_data_home()};
  return remove ? uninstall(places) : install(allow_older, places);
}
