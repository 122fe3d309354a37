// The per-user versions tree, $XDG_DATA_HOME/pellcove-desktop/versions: one
// folder per version and the link `current` to the one in use. The updater
// and the installer both put a version in place through `place_version`, so
// the two lay the tree out the same way.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace pellcove {

inline constexpr std::string_view kCurrentLink = "current";

// Flushes one file or folder to disk. The real one is `sync_entry`; tests
// watch through it when each flush happens.
using SyncEntry = std::function<Result<void>(const std::filesystem::path&)>;
Result<void> sync_entry(const std::filesystem::path& path);

// $XDG_DATA_HOME, else ~/.local/share; empty when neither is known.
std::filesystem::path default_data_home();
// `data_home`/pellcove-desktop/versions.
std::filesystem::path versions_root_in(const std::filesystem::path& data_home);

// Refuses the install's folders under `data_home` (pellcove-desktop and its
// versions) where either is a link: the install removes what it finds there
// that it placed, and through a link that would be a folder of the user's.
// Folders not there yet are no reason to refuse.
Result<void> check_install_folders(const std::filesystem::path& data_home);

// Whether an entry of the versions folder, by its name and its own type (a
// link not followed), is one the install makes: `current`, a version's
// folder, or a staging name a cut-off step left behind. Anything else there
// is the user's.
bool is_install_entry(const std::string& name, std::filesystem::file_type type);

// A new empty folder inside `root` to unpack or copy a version into; its
// name starts with "." so that it is never taken for a version.
Result<std::filesystem::path> make_staging_folder(const std::filesystem::path& root);

// The folder `current` points at, as the link says; nothing without a link.
std::optional<std::string> current_version(const std::filesystem::path& root);

// Puts the checked tree `staging` in place as `root`/`version` and points
// `current` at it, atomically: a launch sees the old version or the new one
// whole, never none and never half. Every file and folder of the new version
// is flushed before `current` moves, and the versions folder after each
// rename, so that a power cut cannot leave `current` naming files whose
// bytes never reached the disk. Then the other versions and any leftover
// staging names are removed, except the one `current` named before and
// those in `keep`; what the install did not make stays.
Result<void> place_version(const std::filesystem::path& root, const std::filesystem::path& staging,
                           const std::string& version, const std::vector<std::string>& keep,
                           const SyncEntry& sync = sync_entry);

// Removes a staging folder and everything in it, quietly.
void discard_folder(const std::filesystem::path& folder);

}  // namespace pellcove
