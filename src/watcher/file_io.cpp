#include "watcher/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/regular_file.hpp"
#include "core/settings.hpp"

namespace pellcove {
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

Result<void, int> sync_folder(const std::filesystem::path& folder) {
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  return {};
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

std::string numbered_name(std::string_view name, unsigned long long n) {
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const auto stem = has_extension ? name.substr(0, dot) : name;
  std::string out(stem);
  out += " (" + std::to_string(n) + ")";
  if (has_extension) out += name.substr(dot);
  return out;
}

Result<void, int> move_to_free_name(const std::filesystem::path& from,
                                    const std::filesystem::path& folder, std::string_view name) {
  std::string candidate(name);
  for (unsigned long long n = 1;; ++n) {
    auto moved = rename_no_replace(from, folder / candidate);
    if (moved || moved.error() != EEXIST) return moved;
    candidate = numbered_name(name, n);
  }
}

}  // namespace pellcove
