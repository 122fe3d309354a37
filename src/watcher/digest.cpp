/*
 * Hashes a file's bytes with SHA-256 while counting them: `digest_file` opens the path as a
 * regular file and hands the descriptor to `digest_opened`, which streams it chunk by chunk and
 * turns open, read and thrown failures into errors.
 */
#include "watcher/digest.hpp"

#include <stdexcept>

#include "core/regular_file.hpp"

namespace pellcove {

Result<ContentDigest> digest_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return fail(Error::from_errno(file.error()));
  return digest_opened(file->fd.get());
}

Result<ContentDigest> digest_opened(int fd) {
  try {
    Sha256 sha;
    std::uint64_t bytes = 0;
    auto read = stream_opened(fd, [&](std::string_view chunk) {
      sha.update(chunk);
      bytes += chunk.size();
    });
    if (!read) return fail(Error::from_errno(read.error()));
    return ContentDigest{sha.finish_hex(), bytes};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace pellcove
