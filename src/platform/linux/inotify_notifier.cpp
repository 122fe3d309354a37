/*
 * Watches folders through inotify and reports each change to a callback on a background thread of
 * its own. The factory opens a non-blocking inotify descriptor and an eventfd, and the notifier
 * starts its thread as it is built; watch adds paths to the same inotify descriptor afterwards.
 * The thread polls both descriptors. A write to the eventfd from the destructor ends the loop, and
 * the thread is then joined and both descriptors closed. A failing poll or read reports an error
 * once and ends the thread.
 */
#include "platform/linux/inotify_notifier.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/text.hpp"
#include "core/thread_name.hpp"

namespace pellcove {
namespace {

// Changes only. Opening, reading and closing unchanged files (IN_OPEN,
// IN_ACCESS, IN_CLOSE_NOWRITE) are left out: the scanner reads every file it
// sends, and would otherwise wake itself for ever.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyNotifier final : public ChangeNotifier {
 public:
  InotifyNotifier(int inotify_fd, int stop_fd, Callback callback)
      : inotify_fd_(inotify_fd), stop_fd_(stop_fd), callback_(std::move(callback)) {
    thread_ = std::thread([this] {
      name_this_thread("watcher");
      run();
    });
  }

  ~InotifyNotifier() override {
    const std::uint64_t one = 1;
    // Retried only when interrupted; the counter made readable is what wakes the poll in run.
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(inotify_fd_);
    ::close(stop_fd_);
  }

  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  bool watch(const std::string& path) override {
    // The watch would be on the path cut short at the NUL.
    if (!is_whole_path_text(path)) return false;
    return ::inotify_add_watch(inotify_fd_, path.c_str(), kChangeMask) >= 0;
  }

 private:
  void run() {
    // Holds many events per read; each event is a fixed header followed by event.len bytes of
    // name.
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        callback_(Report::error);
        return;
      }
      // Stop is checked before the events, so changes still pending at shutdown are dropped rather
      // than reported.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback_(Report::error);
        return;
      }
      for (ssize_t offset = 0; offset < length;) {
        inotify_event event;
        // Only the fixed header is copied; the name is skipped by adding event.len, so three
        // events in one read give three reports.
        std::memcpy(&event, buffer + offset, sizeof event);
        callback_((event.mask & IN_Q_OVERFLOW) != 0 ? Report::overflow : Report::change);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
    }
  }

  int inotify_fd_;
  int stop_fd_;
  Callback callback_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ChangeNotifier> make_inotify_notifier(ChangeNotifier::Callback callback) {
  // Non-blocking, so a read after a spurious wake returns EAGAIN and the loop polls again.
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return nullptr;
  const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    ::close(inotify_fd);
    return nullptr;
  }
  try {
    // If the thread cannot start, the notifier never owned the descriptors, so they are closed
    // below.
    return std::make_unique<InotifyNotifier>(inotify_fd, stop_fd, std::move(callback));
  } catch (...) {
    // The thread could not be started.
    ::close(inotify_fd);
    ::close(stop_fd);
    return nullptr;
  }
}

}  // namespace pellcove
