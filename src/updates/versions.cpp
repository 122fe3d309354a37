#include "updates/versions.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/fd.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/system_places.hpp"
#include "updates/semver.hpp"

namespace pellcove {
namespace fs = std::filesystem;

namespace {

// The names of what a step makes before it is in place: nothing takes them
// for a version, and the next install removes what a cut-off step left.
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kFreshLinkPrefix = ".current-";

// Points `root`/current at `folder`: a new link renamed over the old one, so
// that a launch sees either version whole, never none.
Result<void> switch_current(const fs::path& root, const std::string& folder) {
  const fs::path fresh = root / (std::string(kFreshLinkPrefix) + random_hex(12));
  if (::symlink(folder.c_str(), fresh.c_str()) != 0) return os_failure("cannot link " + fresh.string());
  if (::rename(fresh.c_str(), (root / kCurrentLink).c_str()) != 0) {
    auto failure = os_failure("cannot switch " + (root / kCurrentLink).string());
    ::unlink(fresh.c_str());
    return failure;
  }
  return {};
}

// Every file and folder under `folder`, and `folder` itself last.
Result<void> sync_tree(const fs::path& folder, const SyncEntry& sync) {
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const auto type = walk->symlink_status(error).type();
    if (error) break;
    if (type != fs::file_type::directory && type != fs::file_type::regular) continue;
    if (auto synced = sync(walk->path()); !synced) return synced;
  }
  if (error) return fail("cannot read " + folder.string() + ": " + error.message());
  return sync(folder);
}

// Moves `staging` to `target`. A version folder already there (one kept from
// before, or the one in use) is swapped out in one step, so that `current`
// never names a missing folder, and then removed.
Result<void> move_into_place(const fs::path& staging, const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (auto moved = rename_no_replace(staging, target); !moved)
      return fail("cannot move the new version into place: " + Error::from_errno(moved.error()).text);
    return {};
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    discard_folder(staging);
    return {};
  }
  // A file system that cannot swap: the old folder goes first.
  std::error_code error;
  fs::remove_all(target, error);
  if (error) return fail("cannot replace " + target.string());
  fs::rename(staging, target, error);
  if (error) return fail("cannot move the new version into place: " + error.message());
  return {};
}

// Removes the install's entries of `root` but `current` and the names in
// `keep`: older versions and what cut-off steps left.
void prune(const fs::path& root, const std::vector<std::string>& keep) {
  std::error_code error;
  fs::directory_iterator walk(root, error);
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    if (name == kCurrentLink || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::error_code ignored;
    if (is_install_entry(name, walk->symlink_status(ignored).type())) fs::remove_all(walk->path(), ignored);
  }
}

}  // namespace

Result<void> sync_entry(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_failure("cannot open " + path.string());
  if (::fsync(fd.get()) != 0) return os_failure("cannot flush " + path.string());
  return {};
}

fs::path default_data_home() { return user_base_folder("XDG_DATA_HOME", ".local/share").value_or(fs::path()); }

fs::path versions_root_in(const fs::path& data_home) { return data_home / "pellcove-desktop" / "versions"; }

Result<void> check_install_folders(const fs::path& data_home) {
  const fs::path root = versions_root_in(data_home);
  for (const fs::path& folder : {root.parent_path(), root}) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(folder, error))) continue;
    const fs::path target = fs::read_symlink(folder, error);
    return fail(folder.string() + " is a link" + (error ? std::string() : " to " + target.string()) +
                ": Pellcove Desktop installs and removes its versions only in a folder of its own, never "
                "through a link. Put the folder itself there, or remove the link.");
  }
  return {};
}

bool is_install_entry(const std::string& name, fs::file_type type) {
  if (type == fs::file_type::symlink) return name == kCurrentLink || name.starts_with(kFreshLinkPrefix);
  if (type != fs::file_type::directory) return false;
  return name.starts_with(kStagingPrefix) || parse_semver(name).has_value();
}

Result<fs::path> make_staging_folder(const fs::path& root) {
  const fs::path staging = root / (std::string(kStagingPrefix) + random_hex(12));
  if (::mkdir(staging.c_str(), 0755) != 0) return os_failure("cannot make " + staging.string());
  return staging;
}

std::optional<std::string> current_version(const fs::path& root) {
  std::error_code error;
  const fs::path target = fs::read_symlink(root / kCurrentLink, error);
  if (error) return std::nullopt;
  return target.string();
}

Result<void> place_version(const fs::path& root, const fs::path& staging, const std::string& version,
                           const std::vector<std::string>& keep, const SyncEntry& sync) {
  if (auto synced = sync_tree(staging, sync); !synced) return synced;
  if (auto moved = move_into_place(staging, root / version); !moved) return moved;
  if (auto synced = sync(root); !synced) return synced;
  const auto previous = current_version(root);
  if (auto switched = switch_current(root, version); !switched) return switched;
  if (auto synced = sync(root); !synced) return synced;
  std::vector<std::string> kept = keep;
  kept.push_back(version);
  if (previous) kept.push_back(fs::path(*previous).filename().string());
  prune(root, kept);
  return {};
}

void discard_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace pellcove
