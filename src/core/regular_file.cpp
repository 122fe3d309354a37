#include "core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>

namespace pellcove {

Result<OpenedFile, int> open_regular_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0)};
}

Result<std::size_t, int> read_some(int fd, char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(errno);
  }
}

namespace {

Result<void, int> stream_chunks(int fd, const std::function<void(std::string_view)>& on_chunk) {
  // Small enough to stay in the cache while it is digested.
  constexpr std::size_t kChunk = std::size_t{256} << 10;
  const std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    auto got = read_some(fd, buffer.get(), kChunk);
    if (!got) return fail(got.error());
    if (*got == 0) return {};
    on_chunk(std::string_view(buffer.get(), *got));
  }
}

}  // namespace

Result<void, int> stream_file(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& on_chunk,
                              const std::function<void(std::uint64_t)>& on_open) {
  auto file = open_regular_file(path);
  if (!file) return fail(file.error());
  const int fd = file->fd.get();
  if (on_open) on_open(file->size);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return stream_chunks(fd, on_chunk);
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
