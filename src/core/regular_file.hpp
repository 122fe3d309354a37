// Opening files that lie in folders other programs write to (watched
// folders, the printed documents): the open itself never waits, and only a
// regular file is read. A scan swapped for a named pipe would otherwise hold
// the reading thread until some writer came along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.hpp"
#include "core/result.hpp"

struct stat;

namespace pellcove {

// What tells one file from another on the machine.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st);

// What a file's metadata tells of its content: writing to the file changes
// its size or its last write.
struct ContentStamp {
  std::uint64_t size = 0;
  std::int64_t written_s = 0;
  std::int64_t written_ns = 0;
  bool operator==(const ContentStamp&) const = default;
};

ContentStamp content_stamp_of(const struct stat& st);

// The stamp of the opened `fd` now; fails with the errno.
Result<ContentStamp, int> content_stamp(int fd);

struct OpenedFile {
  Fd fd;
  std::uint64_t size = 0;  // when it was opened
  FileIdentity identity;
};

// Opens `path` (following links) for reading with O_NONBLOCK and keeps it
// only when the opened descriptor is a regular file; else the errno (EISDIR
// for a folder, EINVAL for anything else that is not a regular file).
Result<OpenedFile, int> open_regular_file(const std::filesystem::path& path);

// In a folder that other accounts may write to, an entry is taken as the
// user means it: the entry itself when it is no link, else what a link of
// the user's own leads to. A link that another account made is never
// followed, since it could lead to a file of the user's that the other
// account may not read. The link's text is read from the very link whose
// owner was checked; a relative one leads from `folder`.

// The text of the link `name` in `folder` when it is a link the user made;
// none for anything else.
std::optional<std::string> own_link_target(int folder, const std::string& name);

// The metadata of the entry `name` of `folder`, taken as above; fails with
// the errno (EPERM for another account's link).
Result<struct stat, int> stat_own_entry(int folder, const std::string& name);

// Opens the entry `name` of `folder`, taken as above, like
// `open_regular_file`; fails with the errno (EPERM for another account's
// link).
Result<OpenedFile, int> open_own_entry(int folder, const std::string& name);

// The entry `name` of `folder` as it stands now: the entry itself (a link's
// own identity for a link) and the file it is taken to be, as above.
struct OwnEntry {
  FileIdentity entry;
  FileIdentity file;
  ContentStamp content;  // of the file
};

// Fails with the errno (EPERM for another account's link).
Result<OwnEntry, int> look_own_entry(int folder, const std::string& name);

// Opens the folder `name` of `folder`, taken as above; fails with the errno
// (EPERM for another account's link).
Result<Fd, int> enter_own_folder(int folder, const std::string& name);

// The same, after making the folder when it is missing (as the umask says,
// like any folder the user makes).
Result<Fd, int> make_own_folder(int folder, const std::string& name);

// read(2) that retries an interruption: the count read (0 at the end), or
// the errno.
Result<std::size_t, int> read_some(int fd, char* buffer, std::size_t capacity);

// Reads the regular file at `path` from start to end through small buffers
// of its own, handing each chunk to `on_chunk` in order; `on_open`, when
// given, first learns the file's size. Fails with the errno.
Result<void, int> stream_file(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& on_chunk,
                              const std::function<void(std::uint64_t)>& on_open = {});

// Reads the opened `fd` from where it stands to its end, the same way.
Result<void, int> stream_opened(int fd, const std::function<void(std::string_view)>& on_chunk);

// Reads the whole regular file into memory in one pass; fails with the errno.
Result<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace pellcove
