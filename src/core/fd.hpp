// An owned file descriptor: closed when it goes out of scope, or earlier by
// `close`, whose error a writer must not ignore.
#pragma once

#include <unistd.h>

#include <utility>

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

}  // namespace pellcove
