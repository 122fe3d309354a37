// SHA-256 fingerprints of file contents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/sha256.hpp"

namespace pellcove {

// The SHA-256 digest of the file's content, read through a small buffer;
// nothing when the file cannot be opened as a regular file or read.
std::optional<std::string> digest_file(const std::filesystem::path& path);

}  // namespace pellcove
