// Machine-wide places and facts that differ between desktops.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pellcove {

// The folder for data shared by all users of the machine: the "ProgramData"
// environment variable when it holds valid UTF-8 text, otherwise the
// system's own such folder.
std::filesystem::path program_data_folder();

// The user's folder for temporary files: one of the user's own that other
// accounts can neither list nor write and that outlives the login session,
// "com.pellcove.desktop/tmp" in $XDG_CACHE_HOME (else ~/.cache). Made when
// missing, and closed to other accounts when found open.
std::filesystem::path temporary_folder();

// The user's Documents folder as the desktop's "user-dirs.dirs" names it
// (under $XDG_CONFIG_HOME, else ~/.config), read afresh at every call;
// nothing when the file is missing or its last XDG_DOCUMENTS_DIR line is not
// of the file's own form: XDG_DOCUMENTS_DIR="$HOME/..." or ="/...".
std::optional<std::filesystem::path> documents_folder();

// A per-user base folder of the desktop: the environment variable `variable`
// when it holds an absolute path, else `under_home` in $HOME when that is
// absolute; nothing when neither is known.
std::optional<std::filesystem::path> user_base_folder(const char* variable,
                                                      const std::filesystem::path& under_home);

// This process's id, in decimal.
std::string process_id_text();

}  // namespace pellcove
