// SHA-256 fingerprints of file contents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellcove {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 digest of the file's content, read through a small buffer;
// nothing when the file cannot be opened or read.
std::optional<std::string> digest_file(const std::filesystem::path& path);

struct FileContent {
  std::string bytes;
  std::string digest;  // of exactly `bytes`
};

// The whole file in memory with the digest of exactly those bytes, so that
// what is sent is what was fingerprinted. Nothing when the file cannot be
// opened or read.
std::optional<FileContent> read_and_digest(const std::filesystem::path& path);

}  // namespace pellcove
