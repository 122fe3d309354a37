#include "watcher/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/regular_file.hpp"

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

// Files this large are read by a second thread while the caller works on
// the chunks already read, so that copying out of the page cache and, say,
// hashing overlap instead of taking turns.
constexpr std::uint64_t kOverlapFrom = std::uint64_t{4} << 20;

// Reads into `buffer` until it is full or the file ends: the count, or the errno.
Result<std::size_t, int> fill(int fd, char* buffer, std::size_t capacity) {
  std::size_t filled = 0;
  while (filled < capacity) {
    auto got = read_some(fd, buffer + filled, capacity - filled);
    if (!got) return got;
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

int stream_serial(int fd, const std::function<void(std::string_view)>& on_chunk) {
  // Small enough to stay in the cache while it is digested.
  constexpr std::size_t kChunk = std::size_t{256} << 10;
  const std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    auto got = read_some(fd, buffer.get(), kChunk);
    if (!got) return got.error();
    if (*got == 0) return 0;
    on_chunk(std::string_view(buffer.get(), *got));
  }
}

// A reader thread fills a small ring of buffers; the caller's thread hands
// each full one to `on_chunk` in order. Memory stays at the ring's size.
class OverlappedStream {
 public:
  explicit OverlappedStream(int fd) : fd_(fd) {
    for (auto& slot : slots_) slot.data.reset(new char[kChunk]);
  }

  int run(const std::function<void(std::string_view)>& on_chunk) {
    std::thread reader([this] { read_all(); });
    try {
      for (bool last = false; !last;) {
        Slot* slot = nullptr;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return produced_ > consumed_; });
          slot = &slots_[consumed_ % kSlots];
          last = slot->last;
        }
        if (slot->size > 0) on_chunk(std::string_view(slot->data.get(), slot->size));
        {
          std::lock_guard lock(mutex_);
          ++consumed_;
        }
        changed_.notify_all();
      }
    } catch (...) {
      stop(reader);
      throw;
    }
    reader.join();
    return error_;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  static constexpr std::size_t kSlots = 4;

  struct Slot {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    bool last = false;
  };

  void read_all() {
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || produced_ - consumed_ < kSlots; });
        if (stopping_) return;
        slot = &slots_[produced_ % kSlots];
      }
      auto got = fill(fd_, slot->data.get(), kChunk);
      {
        std::lock_guard lock(mutex_);
        slot->size = got ? *got : 0;
        slot->last = !got || *got < kChunk;
        if (!got) error_ = got.error();
        ++produced_;
      }
      changed_.notify_all();
      if (slot->last) return;
    }
  }

  void stop(std::thread& reader) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    reader.join();
  }

  const int fd_;
  std::array<Slot, kSlots> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t produced_ = 0;
  std::size_t consumed_ = 0;
  bool stopping_ = false;
  int error_ = 0;
};

}  // namespace

int stream_file(const std::filesystem::path& path,
                const std::function<void(std::string_view)>& on_chunk,
                const std::function<void(std::uint64_t)>& on_open) {
  auto file = open_regular_file(path);
  if (!file) return file.error();
  const int fd = file->fd.get();
  if (on_open) on_open(file->size);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (file->size < kOverlapFrom) return stream_serial(fd, on_chunk);
  return OverlappedStream(fd).run(on_chunk);
}

int sync_folder(const std::filesystem::path& folder) {
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

WholeFile read_whole_file(const std::filesystem::path& path,
                          const std::function<void(std::string_view)>& on_chunk) {
  WholeFile result;
  try {
    result.error = stream_file(
        path,
        [&](std::string_view chunk) {
          result.bytes.append(chunk);
          if (on_chunk) on_chunk(chunk);
        },
        [&](std::uint64_t size) { result.bytes.reserve(static_cast<std::size_t>(size)); });
  } catch (const std::bad_alloc&) {
    result.error = ENOMEM;
  } catch (const std::length_error&) {
    result.error = EFBIG;
  }
  if (result.error != 0) result.bytes.clear();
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
