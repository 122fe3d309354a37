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

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

Result<OpenedFile, int> keep_if_regular(Fd fd) {
  if (fd.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0),
                    identity_of(st)};
}

}  // namespace

Result<OpenedFile, int> open_regular_file(const std::filesystem::path& path) {
  return keep_if_regular(Fd(::open(path.c_str(), kReadFlags)));
}

namespace {

// The text of the link open (O_PATH) as `link`, whose metadata is `st`, when
// the user made it.
std::optional<std::string> own_link_text(int link, const struct stat& st) {
  if (!S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

Fd open_entry_path(int folder, const std::string& name) {
  return Fd(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::optional<std::string> own_link_target(int folder, const std::string& name) {
  const Fd link = open_entry_path(folder, name);
  struct stat st {};
  if (!link || ::fstat(link.get(), &st) != 0) return std::nullopt;
  return own_link_text(link.get(), st);
}

Result<struct stat, int> stat_own_entry(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  if (!S_ISLNK(st.st_mode)) return st;
  const auto target = own_link_target(folder, name);
  if (!target) return fail(EPERM);
  if (::fstatat(folder, target->c_str(), &st, 0) != 0) return fail(errno);
  return st;
}

Result<OpenedFile, int> open_own_entry(int folder, const std::string& name) {
  Fd entry(::openat(folder, name.c_str(), kReadFlags | O_NOFOLLOW));
  if (entry || errno != ELOOP) return keep_if_regular(std::move(entry));
  const auto target = own_link_target(folder, name);
  if (!target) return fail(EPERM);
  return keep_if_regular(Fd(::openat(folder, target->c_str(), kReadFlags)));
}

Result<OwnEntry, int> look_own_entry(int folder, const std::string& name) {
  const Fd entry = open_entry_path(folder, name);
  struct stat st {};
  if (!entry || ::fstat(entry.get(), &st) != 0) return fail(errno);
  OwnEntry look{identity_of(st), identity_of(st)};
  if (!S_ISLNK(st.st_mode)) return look;
  const auto target = own_link_text(entry.get(), st);
  if (!target) return fail(EPERM);
  if (::fstatat(folder, target->c_str(), &st, 0) != 0) return fail(errno);
  look.file = identity_of(st);
  return look;
}

Fd enter_own_folder(int folder, const std::string& name) {
  Fd entered(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (entered) return entered;
  const int error = errno;
  const auto target = own_link_target(folder, name);
  if (!target) {
    errno = error;
    return Fd();
  }
  return Fd(::openat(folder, target->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Fd make_own_folder(int folder, const std::string& name) {
  if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) return Fd();
  return enter_own_folder(folder, name);
}

Result<std::size_t, int> read_some(int fd, char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(errno);
  }
}

Result<void, int> stream_opened(int fd, const std::function<void(std::string_view)>& on_chunk) {
  // Small enough to stay in the cache while it is digested.
  constexpr std::size_t kChunk = std::size_t{256} << 10;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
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
  if (on_open) on_open(file->size);
  return stream_opened(file->fd.get(), on_chunk);
}

Result<std::string, int> read_whole_file(const std::filesystem::path& path) {
  std::string bytes;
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
