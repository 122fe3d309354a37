/*
 * Opens and inspects files in folders that other accounts may write to. Every read opens with
 * O_NONBLOCK and O_NOCTTY, and keep_if_regular then checks the opened descriptor with fstat, so
 * the check and the read concern the same file. The per-folder helpers build on look_at, which
 * examines an entry through an O_PATH descriptor without following it and reads a link's text only
 * when the effective user owns the link. own_stats and open_own then follow that text from the
 * folder and refuse any other link with EPERM. Reading runs through read_some, stream_opened and
 * stream_file in turn, and read_whole_file collects the chunks.
 */
#include "core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

namespace pellcove {

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

ContentStamp content_stamp_of(const struct stat& st) {
  // A negative st_size is clamped to 0 so the unsigned field cannot wrap.
  return {static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0),
          static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

Result<ContentStamp, int> content_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  return content_stamp_of(st);
}

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
// from becoming the controlling terminal.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

Result<OpenedFile, int> keep_if_regular(Fd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  // A folder reports EISDIR; a pipe, socket or device reports EINVAL.
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0),
                    identity_of(st)};
}

// An entry of a folder looked at once, without following it.
struct EntryLook {
  struct stat entry {};
  std::optional<std::string> own_link;  // for a link the user made, its text
};

Result<EntryLook, int> look_at(int folder, const std::string& name) {
  // O_PATH with O_NOFOLLOW gives a descriptor for the link itself, so fstat reports the link's
  // owner and not its target's.
  const Fd path(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  EntryLook look;
  if (!path || ::fstat(path.get(), &look.entry) != 0) return fail(errno);
  // For anything that is not a link, or a link owned by another user, own_link stays empty.
  if (!S_ISLNK(look.entry.st_mode) || look.entry.st_uid != ::geteuid()) return look;
  // Read from the very link whose owner was checked.
  std::string target(PATH_MAX, '\0');
  // With an empty path, readlinkat reads the link that the O_PATH descriptor refers to.
  const ssize_t length = ::readlinkat(path.get(), "", target.data(), target.size());
  // A result that fills the whole buffer may be truncated, and a zero length gives nothing, so
  // both leave own_link empty. readlinkat writes no terminating NUL, hence the resize.
  if (length > 0 && static_cast<std::size_t>(length) < target.size()) {
    target.resize(static_cast<std::size_t>(length));
    look.own_link = std::move(target);
  }
  return look;
}

// The metadata of the entry itself and of the file it is taken to be.
struct OwnStats {
  struct stat entry;
  struct stat file;
};

Result<OwnStats, int> own_stats(int folder, const std::string& name) {
  auto look = look_at(folder, name);
  if (!look) return fail(look.error());
  // For an entry that is not a link, both halves describe the entry itself.
  OwnStats stats{look->entry, look->entry};
  if (!S_ISLNK(look->entry.st_mode)) return stats;
  // A link without usable own text is either another user's or one whose text could not be read;
  // both give EPERM.
  if (!look->own_link) return fail(EPERM);
  // Flags 0 follows any further links, and relative text resolves from folder.
  if (::fstatat(folder, look->own_link->c_str(), &stats.file, 0) != 0) return fail(errno);
  return stats;
}

// Opens the entry with `flags`, taken as the user means it.
Result<Fd, int> open_own(int folder, const std::string& name, int flags) {
  // The first try will not follow a link in the last component, so a link reaches the ownership
  // checks below instead of being opened directly.
  Fd entry(::openat(folder, name.c_str(), flags | O_NOFOLLOW));
  if (entry) return entry;
  // A link fails the open: ELOOP, or ENOTDIR when a folder is asked for.
  const int error = errno;
  if (error != ELOOP && error != ENOTDIR) return fail(error);
  auto look = look_at(folder, name);
  // If the entry turns out not to be a link, the errno from the first open is reported.
  if (!look || !S_ISLNK(look->entry.st_mode)) return fail(error);
  if (!look->own_link) return fail(EPERM);
  // The user's own link is followed with the same flags, and any links inside its text are
  // followed as well.
  Fd target(::openat(folder, look->own_link->c_str(), flags));
  if (!target) return fail(errno);
  return target;
}

}  // namespace

Result<OpenedFile, int> open_regular_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), kReadFlags));
  if (!fd) return fail(errno);
  return keep_if_regular(std::move(fd));
}

std::optional<std::string> own_link_target(int folder, const std::string& name) {
  auto look = look_at(folder, name);
  if (!look) return std::nullopt;
  return look->own_link;
}

Result<struct stat, int> stat_own_entry(int folder, const std::string& name) {
  auto stats = own_stats(folder, name);
  if (!stats) return fail(stats.error());
  return stats->file;
}

Result<OpenedFile, int> open_own_entry(int folder, const std::string& name) {
  auto fd = open_own(folder, name, kReadFlags);
  if (!fd) return fail(fd.error());
  return keep_if_regular(std::move(*fd));
}

Result<OwnEntry, int> look_own_entry(int folder, const std::string& name) {
  auto stats = own_stats(folder, name);
  if (!stats) return fail(stats.error());
  return OwnEntry{identity_of(stats->entry), identity_of(stats->file), content_stamp_of(stats->file)};
}

Result<Fd, int> enter_own_folder(int folder, const std::string& name) {
  return open_own(folder, name, kFolderFlags);
}

Result<Fd, int> make_own_folder(int folder, const std::string& name) {
  // EEXIST is accepted so an existing entry is reused; enter_own_folder then decides whether it is
  // a folder or the user's link to one.
  if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno);
  return enter_own_folder(folder, name);
}

Result<std::size_t, int> read_some(int fd, char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, capacity);
    // A count of 0 means end of file; EINTR repeats the same read.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(errno);
  }
}

Result<void, int> stream_opened(int fd, const std::function<void(std::string_view)>& on_chunk) {
  // Small enough to stay in the cache while it is digested.
  constexpr std::size_t kChunk = std::size_t{256} << 10;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Heap-allocated, and freed on every return by the unique_ptr.
  const std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    auto got = read_some(fd, buffer.get(), kChunk);
    if (!got) return fail(got.error());
    if (*got == 0) return {};
    on_chunk(std::string_view(buffer.get(), *got));
  }
}

Result<void, int> stream_file(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& on_chunk,
                              const std::function<void(std::uint64_t)>& on_open) {
  auto file = open_regular_file(path);
  if (!file) return fail(file.error());
  // The size at open time, which serves only as a hint; the stream reads until end of file either
  // way.
  if (on_open) on_open(file->size);
  return stream_opened(file->fd.get(), on_chunk);
}

Result<std::string, int> read_whole_file(const std::filesystem::path& path) {
  std::string bytes;
  // Allocation failures from reserve or append become errno values: ENOMEM for exhausted memory,
  // and EFBIG for a size beyond std::string's max_size.
  try {
    auto read = stream_file(
        path, [&](std::string_view chunk) { bytes.append(chunk); },
        [&](std::uint64_t size) { bytes.reserve(static_cast<std::size_t>(size)); });
    if (!read) return fail(read.error());
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  } catch (const std::length_error&) {
    return fail(EFBIG);
  }
  return bytes;
}

}  // namespace pellcove
