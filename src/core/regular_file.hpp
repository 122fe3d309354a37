// Opening files that lie in folders other programs write to (watched
// folders, the printed documents): the open itself never waits, and only a
// regular file is read. A scan swapped for a named pipe would otherwise hold
// the reading thread until some writer came along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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

// Reads the regular file at `path` from start to end through small buffers
// of its own, handing each chunk to `on_chunk` in order; `on_open`, when
// given, first learns the file's size. Fails with the errno.
Result<void, int> stream_file(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& on_chunk,
                              const std::function<void(std::uint64_t)>& on_open = {});

// Reads the whole regular file into memory in one pass; fails with the errno.
Result<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace pellcove
