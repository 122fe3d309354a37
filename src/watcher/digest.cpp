#include "watcher/digest.hpp"

#include <stdexcept>

#include "core/regular_file.hpp"

namespace pellcove {

namespace {

template <typename Stream>
Result<std::string> digest_of(Stream stream) {
  try {
    Sha256 sha;
    auto read = stream([&](std::string_view chunk) { sha.update(chunk); });
    if (!read) return fail(Error::from_errno(read.error()));
    return sha.finish_hex();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<std::string> digest_file(const std::filesystem::path& path) {
  return digest_of([&](const auto& on_chunk) { return stream_file(path, on_chunk); });
}

Result<std::string> digest_opened(int fd) {
  return digest_of([&](const auto& on_chunk) { return stream_opened(fd, on_chunk); });
}

}  // namespace pellcove
