// SHA-256 fingerprints of file contents.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/sha256.hpp"

namespace pellcove {

// The SHA-256 digest of the file's content, read through a small buffer; a
// failure when the file cannot be opened as a regular file or read.
Result<std::string> digest_file(const std::filesystem::path& path);

// The same of an opened file, read from where it stands to its end.
Result<std::string> digest_opened(int fd);

}  // namespace pellcove
