// The package's installer: puts an unpacked package into the user's versions
// tree (the one the updater keeps current), switches `current` to it and puts
// the desktop entry and the icons where the desktop's menu finds them; and
// takes all of that away again.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "updates/versions.hpp"

namespace pellcove {

// Where a per-user install lives, all under one data folder
// ($XDG_DATA_HOME, else ~/.local/share).
struct InstallPlaces {
  std::filesystem::path data_home;

  std::filesystem::path versions_root() const { return versions_root_in(data_home); }
  // applications/com.pellcove.desktop.desktop
  std::filesystem::path desktop_entry() const;
  // icons/hicolor, the theme every desktop falls back to
  std::filesystem::path icon_theme() const;
};

// The program inside a package's tree.
inline constexpr std::string_view kProgramInTree = "bin/pellcove-desktop";

// Every file the package's install rules lay out, as a path inside the tree
// ("bin/pellcove-desktop", "share/pellcove/pellcove.ppd" and so on), set
// when the build is configured.
std::span<const std::string_view> package_files();

struct InstallRequest {
  // The unpacked package: a folder holding bin/pellcove-desktop and the rest
  // of the install tree, and nothing that `package_files` does not name.
  std::filesystem::path tree;
  // Installs a version older than the one in use.
  bool allow_older = false;
  SyncEntry sync = sync_entry;
};

struct Installed {
  std::string version;
  // The version `current` named before; nothing on a first install.
  std::optional<std::string> previous;
  // False when this version was in use already and its files are whole:
  // the versions tree was left as it was.
  bool tree_changed = false;
  // The desktop entry or an icon was written (missing or different).
  bool menu_changed = false;
};

// Installs the package in `request.tree` for this user. The version is what
// the package's own program reports with --version. The same version as
// `current` again changes nothing; an older one is refused unless
// `allow_older`. Refused, with nothing installed, where the tree holds
// anything the install rules do not lay out (a file of another name, a link,
// a folder that holds none of the package's files), or where the install's
// folders are links.
Result<Installed> install_package_tree(const InstallRequest& request, const InstallPlaces& places);

// Puts the desktop entry and the icons of the installed version in `folder`
// where the desktop's menu finds them, the entry starting the program through
// `current`; true when anything was written (missing or different). The
// installer and the updater both refresh the menu through it.
Result<bool> put_in_menu(const std::filesystem::path& folder, const InstallPlaces& places);

struct Uninstalled {
  std::vector<std::filesystem::path> removed;
  // What the versions folder holds that no install made: left in place, and
  // the folder with it.
  std::vector<std::filesystem::path> kept;
};

// Removes the versions an install put under `places` (with `current`), the
// desktop entry and the icons, and nothing else: the folders around them only
// when they are left empty. Refused, with nothing removed, where the install's
// folders are links.
Result<Uninstalled> uninstall_per_user(const InstallPlaces& places);

// `path` as an argument of a desktop entry's Exec key: quoted and escaped
// where the desktop entry format asks for it. Nothing for a path that cannot
// stand in a desktop entry (not UTF-8, or holding control characters).
std::optional<std::string> desktop_exec_argument(const std::filesystem::path& path);

}  // namespace pellcove
