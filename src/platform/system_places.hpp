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

// The user's folder for temporary files.
std::filesystem::path temporary_folder();

// The user's Documents folder as the desktop's "user-dirs.dirs" names it
// (under $XDG_CONFIG_HOME, else ~/.config), read afresh at every call;
// nothing when the file is missing or names no absolute folder.
std::optional<std::filesystem::path> documents_folder();

// This process's id, in decimal.
std::string process_id_text();

}  // namespace pellcove
