#include "watcher/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <new>
#include <stdexcept>

namespace pellcove {
namespace {

// Moves without replacing. Where the file system cannot refuse a replacement
// itself, falls back to looking first.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

WholeFile read_whole_file(const std::filesystem::path& path,
                          const std::function<void(std::string_view)>& on_chunk) {
  WholeFile result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  const Descriptor closer{fd};
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Sized from the file with one spare byte, so that the end is seen without
    // growing; grown only when the file grows while it is read.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::string& bytes = result.bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
    std::size_t filled = 0;
    for (;;) {
      if (filled == bytes.size()) bytes.resize(filled * 2 + kChunk);
      const std::size_t want = std::min(kChunk, bytes.size() - filled);
      const ssize_t got = ::read(fd, bytes.data() + filled, want);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category());
      }
      if (got == 0) break;
      if (on_chunk) on_chunk(std::string_view(bytes.data() + filled, static_cast<std::size_t>(got)));
      filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
  } catch (const std::system_error& e) {
    result = {{}, e.code().value()};
  } catch (const std::bad_alloc&) {
    result = {{}, ENOMEM};
  } catch (const std::length_error&) {
    result = {{}, EFBIG};
  }
  return result;
}

std::string numbered_name(std::string_view name, unsigned long long n) {
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const auto stem = has_extension ? name.substr(0, dot) : name;
  std::string out(stem);
  out += " (" + std::to_string(n) + ")";
  if (has_extension) out += name.substr(dot);
  return out;
}

std::error_code move_to_free_name(const std::filesystem::path& from,
                                  const std::filesystem::path& folder, std::string_view name) {
  std::string candidate(name);
  for (unsigned long long n = 1;; ++n) {
    const int error = rename_no_replace(from, folder / candidate);
    if (error != EEXIST) return std::error_code(error, std::generic_category());
    candidate = numbered_name(name, n);
  }
}

}  // namespace pellcove
