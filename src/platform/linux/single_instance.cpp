#include "platform/linux/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "core/thread_name.hpp"

namespace pellcove {

template <>
struct Record<SecondLaunch> {
  static const std::vector<Field<SecondLaunch>>& fields() {
    static const std::vector<Field<SecondLaunch>> fields = {
        required_field("args", &SecondLaunch::args),
        required_field("cwd", &SecondLaunch::cwd),
        optional_field("activation_token", &SecondLaunch::activation_token),
    };
    return fields;
  }
};

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

// The private folder: made 0700 when missing; an existing one must be a real
// folder of this user, and is closed to others.
Result<void> prepare_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return os_failure("cannot create " + folder.string());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return os_failure("cannot inspect " + folder.string());
  if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return fail(folder.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return os_failure("cannot restrict " + folder.string());
  return {};
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::optional<unsigned> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

// A token is a short printable text; anything else is no token the desktop
// made, and is passed on neither way.
bool is_activation_token(std::string_view token) {
  return !token.empty() && token.size() <= kMaxActivationTokenBytes &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= ' ' && c < 0x7f; });
}

std::string encode(const SecondLaunch& launch) {
  nlohmann::json args = nlohmann::json::array();
  for (const auto& arg : launch.args) args.push_back(to_utf8_lossy(arg));
  nlohmann::json message = {{"args", std::move(args)}, {"cwd", to_utf8_lossy(launch.cwd)}};
  if (is_activation_token(launch.activation_token)) message["activation_token"] = launch.activation_token;
  std::string text = message.dump();
  // The running instance ignores the arguments; a list too long to be heard
  // is left out so that the launch itself still brings the window forward.
  if (text.size() > kMaxHandOverBytes) {
    message["args"] = nlohmann::json::array();
    text = message.dump();
  }
  return text;
}

using Clock = std::chrono::steady_clock;

// A connection whose hand-over is still arriving.
struct Arrival {
  int fd = -1;
  Clock::time_point deadline;
  std::string bytes;
};

enum class Progress { more, complete, broken };

// Reads what the peer has sent so far, without waiting for more.
Progress read_available(Arrival& arrival) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(arrival.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::more : Progress::broken;
    if (n == 0) return Progress::complete;
    arrival.bytes.append(buffer, static_cast<std::size_t>(n));
    if (arrival.bytes.size() > kMaxHandOverBytes) return Progress::broken;
  }
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

InstanceGuard::InstanceGuard(std::filesystem::path folder, int lock_fd, int listen_fd)
    : folder_(std::move(folder)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::claim(const std::filesystem::path& folder) {
  if (auto prepared = prepare_folder(folder); !prepared) return fail(prepared.error());
  const auto lock_path = folder / kLockName;
  const int lock_fd =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return os_failure("cannot open " + lock_path.string());
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      const auto error = os_failure("cannot lock " + lock_path.string());
      ::close(lock_fd);
      return error;
    }
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(folder, lock_fd, -1));
  }

  sockaddr_un address{};
  const auto socket_path = folder / kSocketName;
  if (!socket_address(socket_path, address)) {
    ::close(lock_fd);
    return fail(socket_path.string() + " is too long for a socket");
  }
  // Whoever held the lock before us is gone; so is the use of its socket.
  ::unlink(socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    const auto error = os_failure("cannot listen on " + socket_path.string());
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return error;
  }
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(folder, lock_fd, fd));
}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    server_.join();
  }
  if (stop_fd_ >= 0) ::close(std::exchange(stop_fd_, -1));
  // The socket goes while the lock is still held: once the lock is free, the
  // name may be the next instance's.
  if (listen_fd_ >= 0) {
    ::unlink((folder_ / kSocketName).c_str());
    ::close(std::exchange(listen_fd_, -1));
  }
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

void InstanceGuard::serve(std::function<void(SecondLaunch)> on_second_launch) {
  if (!is_first() || server_.joinable()) return;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return;
  server_ = std::thread([this, callback = std::move(on_second_launch)]() mutable {
    name_this_thread("second-launch");
    accept_loop(std::move(callback));
  });
}

void InstanceGuard::accept_loop(std::function<void(SecondLaunch)> on_second_launch) {
  const unsigned uid = ::getuid();
  // Every connection is read at once, each within its own time limit, so a
  // peer that trickles its bytes holds up neither the next launch nor itself
  // for long.
  std::vector<Arrival> arrivals;
  const auto finish = [&](std::size_t i) {
    ::close(arrivals[i].fd);
    arrivals.erase(arrivals.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    const auto now = Clock::now();
    for (std::size_t i = arrivals.size(); i-- > 0;) {
      if (arrivals[i].deadline <= now) finish(i);
    }
    std::vector<pollfd> fds;
    fds.push_back({stop_fd_, POLLIN, 0});
    // A full table leaves newcomers in the backlog until a place is free.
    fds.push_back({listen_fd_, static_cast<short>(arrivals.size() < kMaxHandOversAtOnce ? POLLIN : 0), 0});
    int wait = -1;
    for (const auto& arrival : arrivals) {
      fds.push_back({arrival.fd, POLLIN, 0});
      const int left = milliseconds_until(arrival.deadline);
      wait = wait < 0 ? left : std::min(wait, left);
    }
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    // Back to front, so that finishing one keeps the others' places.
    for (std::size_t i = arrivals.size(); i-- > 0;) {
      if (fds[i + 2].revents == 0) continue;
      const Progress progress = read_available(arrivals[i]);
      if (progress == Progress::more) continue;
      if (progress == Progress::broken) {
        finish(i);
        continue;
      }
      auto launch = read_json_as<SecondLaunch>(arrivals[i].bytes);
      finish(i);
      if (!launch) continue;
      if (!is_activation_token(launch.value().activation_token)) launch.value().activation_token.clear();
      try {
        on_second_launch(std::move(launch).value());
      } catch (...) {
        // The hand-over is a courtesy; the listener goes on.
      }
    }
    if (fds[1].revents != 0) {
      const int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      if (peer_uid(connection) != uid) {
        ::close(connection);
        continue;
      }
      arrivals.push_back({connection, Clock::now() + kHandOverTimeLimit, {}});
    }
  }
  for (const auto& arrival : arrivals) ::close(arrival.fd);
}

bool InstanceGuard::hand_over(const SecondLaunch& launch, std::chrono::milliseconds patience) const {
  sockaddr_un address{};
  if (!socket_address(folder_ / kSocketName, address)) return false;
  const std::string message = encode(launch);
  const auto deadline = Clock::now() + patience;
  int fd = -1;
  for (;;) {
    // Non-blocking: a first instance whose backlog is full makes `connect`
    // fail at once rather than wait past our patience.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    ::close(fd);
    // Not listening yet, or too busy to take us now: try again.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only the user's own instance hears the command line.
  bool delivered = peer_uid(fd) == ::getuid();
  std::string_view rest = message;
  while (delivered && !rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int wait = milliseconds_until(deadline);
    pollfd out{fd, POLLOUT, 0};
    delivered = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait > 0 &&
                ::poll(&out, 1, wait) > 0;
  }
  ::close(fd);
  return delivered;
}

}  // namespace pellcove
