#include "watcher/digest.hpp"

#include <stdexcept>

#include "watcher/file_io.hpp"

namespace pellcove {

std::optional<std::string> digest_file(const std::filesystem::path& path) {
  try {
    Sha256 sha;
    if (stream_file(path, [&](std::string_view chunk) { sha.update(chunk); }) != 0) return std::nullopt;
    return sha.finish_hex();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pellcove
