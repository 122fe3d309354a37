// An owned file descriptor, and copying all of one file into another: what
// the backend and the set-up program both do with the files they handle.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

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
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// `what`, then the text of the current errno.
Failure<Error> os_failure(const std::string& what);

// Copies everything readable from `from` to `to`. `cancelled`, asked before
// each read, ends the copy with an error.
Result<void> copy_all(int from, int to,
                      const std::function<bool()>& cancelled = [] { return false; });

}  // namespace pellcove
