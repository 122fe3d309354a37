// Opening files that lie in folders other programs write to (watched
// folders, the printed documents): the open itself never waits, and only a
// regular file is read. A scan swapped for a named pipe would otherwise hold
// the reading thread until some writer came along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace pellcove {

struct OpenedFile {
  Fd fd;
  std::uint64_t size = 0;  // when it was opened
};

// Opens `path` (following links) for reading with O_NONBLOCK and keeps it
// only when the opened descriptor is a regular file; else the errno (EISDIR
// for a folder, EINVAL for anything else that is not a regular file).
Result<OpenedFile, int> open_regular_file(const std::filesystem::path& path);

// read(2) that retries an interruption: the count read (0 at the end), or
// the errno.
Result<std::size_t, int> read_some(int fd, char* buffer, std::size_t capacity);

}  // namespace pellcove
