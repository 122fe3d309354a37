// SHA-256 fingerprints of file contents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellcove {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

struct FileContent {
  std::string bytes;
  std::string digest;  // of exactly `bytes`
};

// Reads the whole file once and digests it as it is read, so the bytes that
// are sent are the bytes that were fingerprinted. Nothing when the file
// cannot be opened or read.
std::optional<FileContent> read_and_digest(const std::filesystem::path& path);

}  // namespace pellcove
