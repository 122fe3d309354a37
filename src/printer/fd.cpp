/*
 * Turns a failed system call into an error carrying its errno text, and copies one descriptor into
 * another in 64 KiB chunks, retrying reads and writes that a signal interrupted.
 */
#include "printer/fd.hpp"

#include <cerrno>

namespace pellcove {

Failure<Error> os_failure(const std::string& what) {
  return fail(what + ": " + Error::from_errno(errno).text);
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
    // A write may take only part of the chunk, so the rest is written before the next read.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return os_failure("cannot write");
      }
      done += put;
    }
  }
}

}  // namespace pellcove
