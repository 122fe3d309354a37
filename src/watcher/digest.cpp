#include "watcher/digest.hpp"

#include <stdexcept>

#include "watcher/file_io.hpp"

namespace pellcove {

Result<std::string> digest_file(const std::filesystem::path& path) {
  try {
    Sha256 sha;
    const int error = stream_file(path, [&](std::string_view chunk) { sha.update(chunk); });
    if (error != 0) return fail(Error::from_errno(error));
    return sha.finish_hex();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace pellcove
