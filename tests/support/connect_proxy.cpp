#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pellcove::test {
namespace {

int listen_on_loopback(std::uint16_t& port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return listener;
}

int connect_to_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies each side's bytes to the other until either closes.
void relay(int a, int b) {
  char buffer[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace

struct ConnectProxy::Impl {
  std::uint16_t target = 0;
  std::uint16_t port = 0;
  int listener = -1;
  mutable std::mutex mutex;
  std::vector<std::string> openings;
  std::vector<int> open_fds;  // shut down on destruction, which ends their relays
  std::vector<std::thread> connections;
  std::thread acceptor;

  void keep(int fd) {
    std::lock_guard lock(mutex);
    open_fds.push_back(fd);
  }

  void record(std::string opening) {
    std::lock_guard lock(mutex);
    openings.push_back(std::move(opening));
  }

  void serve(int client) {
    tunnel(client);
    // The client learns at once that nothing more comes.
    shutdown(client, SHUT_RDWR);
  }

  void tunnel(int client) {
    std::string head;
    char c = 0;
    // The head, byte by byte, so that nothing of the tunnel is read with it.
    while (head.find("\r\n\r\n") == std::string::npos && recv(client, &c, 1, 0) == 1) {
      head += c;
      if (head.size() == 1 && c != 'C') break;  // not an HTTP request: SOCKS, TLS
    }
    if (!head.starts_with("CONNECT ")) {
      char text[16] = "nothing";
      if (!head.empty()) std::snprintf(text, sizeof text, "byte 0x%02x", static_cast<unsigned char>(head[0]));
      record(text);
      return;
    }
    record(head.substr(0, head.find("\r\n")));
    int upstream = connect_to_loopback(target);
    if (upstream < 0) {
      const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      send_all(client, refused, sizeof refused - 1);
      return;
    }
    keep(upstream);
    const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (send_all(client, established, sizeof established - 1)) relay(client, upstream);
  }
};

ConnectProxy::ConnectProxy(std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  impl_->listener = listen_on_loopback(impl_->port);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    for (;;) {
      int client = accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      impl->keep(client);
      std::lock_guard lock(impl->mutex);
      impl->connections.emplace_back([impl, client] { impl->serve(client); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  shutdown(impl_->listener, SHUT_RDWR);
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) shutdown(fd, SHUT_RDWR);
  }
  for (auto& connection : impl_->connections) connection.join();
  for (int fd : impl_->open_fds) close(fd);
  close(impl_->listener);
}

std::uint16_t ConnectProxy::port() const { return impl_->port; }

std::vector<std::string> ConnectProxy::openings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openings;
}

}  // namespace pellcove::test
