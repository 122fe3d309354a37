// An owned file descriptor: closed when it goes out of scope, or earlier by
// `close`, whose error a writer must not ignore. And what the program's
// writers do with descriptors: write everything, copy everything, flush a
// folder's entries.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace pellcove {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now; false when the close reported an error.
  bool close() { return ::close(release()) == 0; }

 private:
  int fd_;
};

// Writes all of `bytes`, retrying interruptions and short writes; fails with
// the errno.
Result<void, int> write_all(int fd, std::string_view bytes);

// Copies everything readable from `from` to `to`. `cancelled`, asked before
// each read, ends the copy with an error.
Result<void> copy_all(int from, int to, const std::function<bool()>& cancelled = [] { return false; });

// Flushes a folder's entries (a file created or renamed in it) to disk;
// fails with the errno.
Result<void, int> sync_folder(const std::filesystem::path& folder);

// The names in the folder open as `folder` ("." and ".." left out), read
// through a descriptor of its own so that `folder` stays where it was;
// fails with the errno.
Result<std::vector<std::string>, int> entry_names(int folder);

}  // namespace pellcove
