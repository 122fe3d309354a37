#include "watcher/digest.hpp"

#include <stdexcept>

#include "core/regular_file.hpp"

namespace pellcove {

Result<std::string> digest_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return fail(Error::from_errno(file.error()));
  return digest_opened(file->fd.get());
}

Result<std::string> digest_opened(int fd) {
  try {
    Sha256 sha;
    auto read = stream_opened(fd, [&](std::string_view chunk) { sha.update(chunk); });
    if (!read) return fail(Error::from_errno(read.error()));
    return sha.finish_hex();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace pellcove
