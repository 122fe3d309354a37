// Machine-wide places and facts that differ between desktops.
#pragma once

#include <filesystem>
#include <string>

namespace pellcove {

// The folder for data shared by all users of the machine: the "ProgramData"
// environment variable when it holds valid UTF-8 text, otherwise the
// system's own such folder.
std::filesystem::path program_data_folder();

// The user's folder for temporary files.
std::filesystem::path temporary_folder();

// This process's id, in decimal.
std::string process_id_text();

}  // namespace pellcove
