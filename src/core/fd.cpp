/*
 * Implements the descriptor helpers declared with Fd. write_all and copy_all loop over write(2)
 * and read(2), retrying EINTR and partial transfers, and copy_all passes each chunk through
 * write_all. sync_folder opens a folder only to fsync it, and the Fd closes it on every return.
 * entry_names lists a folder through its own descriptor, opened with openat ".", so the caller's
 * descriptor is left where it was.
 */
#include "core/fd.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>

namespace pellcove {

Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A short write skips only the bytes taken: if 4 of 10 bytes are written, the next round
    // writes the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

Result<void> copy_all(int from, int to, const std::function<bool()>& cancelled) {
  char buffer[1 << 16];
  for (;;) {
    if (cancelled()) return fail("cancelled");
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure("cannot read");
    }
    if (auto put = write_all(to, std::string_view(buffer, static_cast<std::size_t>(got))); !put) {
      return fail("cannot write: " + Error::from_errno(put.error()).text);
    }
  }
}

Result<void, int> sync_folder(const std::filesystem::path& folder) {
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  return {};
}

Result<std::vector<std::string>, int> entry_names(int folder) {
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return fail(errno);
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(own);
    return fail(error);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call; only
  // a nonzero errno after the loop is a failure.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return fail(error);
  return names;
}

}  // namespace pellcove
