// SHA-256 fingerprints of file contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/sha256.hpp"

namespace pellcove {

// The digest of what was read, and how many bytes that was. A network share
// may end a read early instead of failing it, so only `bytes` says whether
// the digest covers the whole file.
struct ContentDigest {
  std::string hex;  // SHA-256, 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
};

// The SHA-256 digest of the file's content, read through a small buffer; a
// failure when the file cannot be opened as a regular file or read.
Result<ContentDigest> digest_file(const std::filesystem::path& path);

// The same of an opened file, read from where it stands to its end.
Result<ContentDigest> digest_opened(int fd);

}  // namespace pellcove
