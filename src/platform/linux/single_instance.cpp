#include "platform/linux/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/json_record.hpp"
#include "core/text.hpp"

namespace pellcove {

template <>
struct Record<SecondLaunch> {
  static const std::vector<Field<SecondLaunch>>& fields() {
    static const std::vector<Field<SecondLaunch>> fields = {
        required_field("args", &SecondLaunch::args),
        required_field("cwd", &SecondLaunch::cwd),
    };
    return fields;
  }
};

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

std::string os_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The private folder: made 0700 when missing; an existing one must be a real
// folder of this user, and is closed to others.
std::optional<std::string> prepare_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return os_error("cannot create " + folder.string());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return os_error("cannot inspect " + folder.string());
  if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
  if (st.st_uid != ::getuid()) return folder.string() + " belongs to another user";
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return os_error("cannot restrict " + folder.string());
  return std::nullopt;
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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string encode(const SecondLaunch& launch) {
  nlohmann::json args = nlohmann::json::array();
  for (const auto& arg : launch.args) args.push_back(to_utf8_lossy(arg));
  const std::string cwd = to_utf8_lossy(launch.cwd);
  std::string message = nlohmann::json{{"args", std::move(args)}, {"cwd", cwd}}.dump();
  // The running instance ignores the arguments; a list too long to be heard
  // is left out so that the launch itself still brings the window forward.
  if (message.size() > kMaxHandOverBytes)
    message = nlohmann::json{{"args", nlohmann::json::array()}, {"cwd", cwd}}.dump();
  return message;
}

}  // namespace

std::optional<SecondLaunch> read_hand_over(int connection_fd, unsigned uid) {
  if (peer_uid(connection_fd) != uid) return std::nullopt;
  // A peer that stalls must not hold up the next launch for long.
  timeval timeout{1, 0};
  ::setsockopt(connection_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string message;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(connection_fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
    if (message.size() > kMaxHandOverBytes) return std::nullopt;
  }
  return read_json_as<SecondLaunch>(message);
}

InstanceGuard::InstanceGuard(std::filesystem::path folder, int lock_fd, int listen_fd)
    : folder_(std::move(folder)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

std::variant<std::unique_ptr<InstanceGuard>, std::string> InstanceGuard::claim(
    const std::filesystem::path& folder) {
  if (auto error = prepare_folder(folder)) return *error;
  const auto lock_path = folder / kLockName;
  const int lock_fd =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return os_error("cannot open " + lock_path.string());
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      const auto error = os_error("cannot lock " + lock_path.string());
      ::close(lock_fd);
      return error;
    }
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(folder, lock_fd, -1));
  }

  sockaddr_un address{};
  const auto socket_path = folder / kSocketName;
  if (!socket_address(socket_path, address)) {
    ::close(lock_fd);
    return socket_path.string() + " is too long for a socket";
  }
  // Whoever held the lock before us is gone; so is the use of its socket.
  ::unlink(socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    const auto error = os_error("cannot listen on " + socket_path.string());
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return error;
  }
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(folder, lock_fd, fd));
}

InstanceGuard::~InstanceGuard() {
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    server_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (listen_fd_ >= 0) {
    ::unlink((folder_ / kSocketName).c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceGuard::serve(std::function<void(SecondLaunch)> on_second_launch) {
  if (!is_first() || server_.joinable()) return;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return;
  server_ = std::thread([this, callback = std::move(on_second_launch)]() mutable {
    accept_loop(std::move(callback));
  });
}

void InstanceGuard::accept_loop(std::function<void(SecondLaunch)> on_second_launch) {
  const unsigned uid = ::getuid();
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    auto launch = read_hand_over(connection, uid);
    ::close(connection);
    if (launch) {
      try {
        on_second_launch(std::move(*launch));
      } catch (...) {
        // The hand-over is a courtesy; the listener goes on.
      }
    }
  }
}

bool InstanceGuard::hand_over(const SecondLaunch& launch, std::chrono::milliseconds patience) const {
  sockaddr_un address{};
  if (!socket_address(folder_ / kSocketName, address)) return false;
  const std::string message = encode(launch);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Only the user's own instance hears the command line.
      const bool delivered = peer_uid(fd) == ::getuid() && write_all(fd, message);
      ::close(fd);
      return delivered;
    }
    ::close(fd);
    // The first instance holds the lock but may not listen yet.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace pellcove
