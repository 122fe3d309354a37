/*
 * Runs a loopback HTTP proxy for tests. A listener thread accepts clients and starts one thread
 * per connection, which reads one request head byte by byte and then does one of three things:
 * answers a GET from the served files, records the first byte of a non-HTTP client, or handles a
 * CONNECT. A CONNECT is checked against the optional login in Basic or Digest, and is challenged
 * with 407 on the same connection until an acceptable CONNECT arrives; the proxy then dials the
 * fixed target port and copies bytes both ways. Openings, authorization schemes, files, kept
 * sockets and threads are shared in Impl under one mutex. The destructor stops accepting first,
 * then shuts every kept socket so blocked reads return, joins all threads, and only then closes
 * descriptors.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"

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

// Returns a connected descriptor, or -1 when no socket can be made or nothing listens on `port`;
// on a failed connect the socket is closed here.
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

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would kill the test process. Returns false on an error or a
// zero-byte send, possibly after part of the data went out.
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
  // One buffer serves both directions, since each read is fully forwarded before the next one.
  char buffer[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // Waits with no timeout; a shutdown of either socket makes it readable, recv then returns 0,
    // and the relay ends.
    if (poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hangup and error count as readable so that recv reports the end (0) or the error (-1) and
      // the loop returns instead of spinning.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      // fds[1 - i] is the other side: bytes read from a (i = 0) go to b, and bytes read from b go
      // to a.
      if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
    }
  }
}

// Lowercase hex, two characters per digest byte, so a 16-byte MD5 gives 32 characters; pair holds
// two digits plus the terminator.
std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string base64(const std::string& text) {
  // EVP_EncodeBlock writes 4 characters for every started group of 3 bytes, plus a NUL, hence the
  // +1. For example, 5 bytes give 4 * ((5 + 2) / 3) = 8 characters. The resize to the returned
  // length drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// The value of header `name` in a request head, or "".
std::string header_value(const std::string& head, std::string_view name) {
  // Starts after the first CRLF, so the request line is never taken for a header.
  std::size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    std::size_t start = line + 2;
    line = head.find("\r\n", start);
    // Each pass takes the text between one CRLF and the next, or the end of the head; the blank
    // line that closes the head is empty, has no colon, and is skipped.
    std::string_view text(head.data() + start, (line == std::string::npos ? head.size() : line) - start);
    std::size_t colon = text.find(':');
    // Compares the line's name lowered, so `name` must be given in lower case; the first matching
    // header wins, and only leading spaces are stripped from its value.
    if (colon != std::string_view::npos && ascii_lower(text.substr(0, colon)) == name) {
      text.remove_prefix(colon + 1);
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      return std::string(text);
    }
  }
  return {};
}

// The parameters of a Digest answer: key=value or key="value", by commas.
std::map<std::string, std::string> digest_parameters(std::string_view text) {
  std::map<std::string, std::string> parameters;
  while (!text.empty()) {
    while (!text.empty() && (text.front() == ' ' || text.front() == ',')) text.remove_prefix(1);
    std::size_t equals = text.find('=');
    // Parsing stops at text with no further '=' or at an unclosed quote, keeping the pairs read so
    // far.
    if (equals == std::string_view::npos) break;
    // Keys are lowered so that `Username` and `username` land on the same entry.
    std::string key = ascii_lower(text.substr(0, equals));
    text.remove_prefix(equals + 1);
    std::string value;
    if (!text.empty() && text.front() == '"') {
      std::size_t end = text.find('"', 1);
      if (end == std::string_view::npos) break;
      value = text.substr(1, end - 1);
      text.remove_prefix(end + 1);
    } else {
      // An unquoted value runs to the next comma, or to the end when there is none. For example,
      // `nc=00000001, qop=auth` yields nc → 00000001, then the leading ", " is skipped and qop →
      // auth follows.
      std::size_t end = text.find(',');
      value = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    // A repeated key keeps its last value.
    parameters[key] = value;
  }
  return parameters;
}

}  // namespace

struct ConnectProxy::Impl {
  std::uint16_t target = 0;
  std::optional<ProxyLogin> login;
  std::string realm = "office";
  // Drawn once in the constructor and reused by every challenge and every Digest check.
  std::string nonce;
  std::uint16_t port = 0;
  int listener = -1;
  // Guards openings, authorizations, files, open_fds and connections, which the acceptor,
  // connection threads and test thread all touch.
  mutable std::mutex mutex;
  std::vector<std::string> openings;
  std::vector<std::string> authorizations;
  std::map<std::string, std::string> files;
  std::vector<int> open_fds;  // shut down on destruction, which ends their relays
  // One thread per accepted client, joined only by the destructor.
  std::vector<std::thread> connections;
  std::thread acceptor;

  // The destructor, not the serving thread, shuts down and closes every socket kept here.
  void keep(int fd) {
    std::lock_guard lock(mutex);
    open_fds.push_back(fd);
  }

  void record(std::string opening) {
    std::lock_guard lock(mutex);
    openings.push_back(std::move(opening));
  }

  // The client's descriptor stays open until the destructor closes it; only the shutdown happens
  // here.
  void serve(int client) {
    tunnel(client);
    // The client learns at once that nothing more comes.
    shutdown(client, SHUT_RDWR);
  }

  // One request head, byte by byte, so that nothing of a tunnel is read with
  // it; what a client that speaks no HTTP sent first ends it at once.
  static std::string read_head(int client) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && recv(client, &c, 1, 0) == 1) {
      head += c;
      if (head.size() == 1 && c != 'C' && c != 'G') break;  // SOCKS, TLS
    }
    return head;
  }

  // Whether a CONNECT's Proxy-Authorization answers the login, and in which
  // scheme it came.
  bool authorized(const std::string& head) {
    // The scheme is the first word of the answer; for example, `Basic <token>` gives scheme
    // `Basic`, and the rest becomes the credentials.
    std::string answer = header_value(head, "proxy-authorization");
    std::string scheme = answer.substr(0, answer.find(' '));
    // Recorded as sent and before any check, so refused attempts appear too; with no login every
    // CONNECT passes.
    record_authorization(answer.empty() ? "none" : scheme);
    if (!login) return true;
    // The min keeps substr in range when the answer has no space, for example when it is empty.
    std::string credentials = answer.substr(std::min(answer.size(), scheme.size() + 1));
    if (login->scheme == ProxyLogin::Scheme::basic) {
      return ascii_lower(scheme) == "basic" && credentials == base64(login->user + ":" + login->password);
    }
    if (ascii_lower(scheme) != "digest") return false;
    auto given = digest_parameters(credentials);
    // The CONNECT target is the text after `CONNECT ` (8 characters) up to the next space, for
    // example `example.test:443`; Digest's uri must equal it.
    const std::string asked_for = head.substr(8, head.find(' ', 8) - 8);
    // operator[] inserts a missing parameter as "", so an absent field fails its comparison.
    if (given["username"] != login->user || given["realm"] != realm || given["nonce"] != nonce ||
        given["uri"] != asked_for || given["qop"] != "auth") {
      return false;
    }
    // HA1 = MD5(user:realm:password) and HA2 = MD5(CONNECT:uri). The expected response is
    // MD5(HA1:nonce:nc:cnonce:auth:HA2), the qop=auth form with MD5.
    std::string known = md5_hex(login->user + ":" + realm + ":" + login->password);
    std::string asked = md5_hex("CONNECT:" + given["uri"]);
    return given["response"] ==
           md5_hex(known + ":" + nonce + ":" + given["nc"] + ":" + given["cnonce"] + ":auth:" + asked);
  }

  // Called only with a login, since authorized returns true without one.
  std::string challenge() const {
    if (login->scheme == ProxyLogin::Scheme::basic) return "Basic realm=\"" + realm + "\"";
    return "Digest realm=\"" + realm + "\", qop=\"auth\", algorithm=MD5, nonce=\"" + nonce + "\"";
  }

  void answer_get(int client, const std::string& head) {
    // The path is the text after `GET ` up to the next space. files is read under the mutex
    // because serve() may add to it from the test thread.
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    std::optional<std::string> body;
    {
      std::lock_guard lock(mutex);
      if (auto file = files.find(path); file != files.end()) body = file->second;
    }
    std::string reply = body ? "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                             : "HTTP/1.1 404 Not Found\r\n";
    // Every reply closes the connection; a 404 carries a zero-length body.
    reply += "Content-Length: " + std::to_string(body ? body->size() : 0) + "\r\nConnection: close\r\n\r\n";
    if (body) reply += *body;
    send_all(client, reply.data(), reply.size());
  }

  void tunnel(int client) {
    std::string head = read_head(client);
    if (head.starts_with("GET ")) {
      record(head.substr(0, head.find("\r\n")));
      answer_get(client, head);
      return;
    }
    if (!head.starts_with("CONNECT ")) {
      char text[16] = "nothing";
      // `byte 0xNN` plus its NUL fits the 16-byte buffer; an empty head, from a client that closed
      // at once, records `nothing`.
      if (!head.empty()) std::snprintf(text, sizeof text, "byte 0x%02x", static_cast<unsigned char>(head[0]));
      record(text);
      return;
    }
    record(head.substr(0, head.find("\r\n")));
    // A client asked for a password tries again on the same connection.
    while (!authorized(head)) {
      const std::string refused = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
                                  challenge() + "\r\nContent-Length: 0\r\n\r\n";
      if (!send_all(client, refused.data(), refused.size())) return;
      head = read_head(client);
      // Anything other than another CONNECT ends the exchange, including the empty head of a
      // closed connection.
      if (!head.starts_with("CONNECT ")) return;
    }
    // Every tunnel goes to the fixed target port, whatever host the CONNECT names.
    int upstream = connect_to_loopback(target);
    if (upstream < 0) {
      const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      send_all(client, refused, sizeof refused - 1);
      return;
    }
    // Kept before relaying, so that the destructor's shutdown can end the relay.
    keep(upstream);
    const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // relay returns when either side closes or fails; serve then shuts the client down.
    if (send_all(client, established, sizeof established - 1)) relay(client, upstream);
  }

  void record_authorization(std::string scheme) {
    std::lock_guard lock(mutex);
    authorizations.push_back(std::move(scheme));
  }
};

ConnectProxy::ConnectProxy(std::uint16_t target_port, std::optional<ProxyLogin> login)
    : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  impl_->login = std::move(login);
  impl_->nonce = random_hex(32);
  impl_->listener = listen_on_loopback(impl_->port);
  // The acceptor holds the raw Impl pointer; Impl outlives it because the destructor joins this
  // thread first.
  impl_->acceptor = std::thread([impl = impl_.get()] {
    for (;;) {
      int client = accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor shuts the listener down, which ends this loop.
      if (client < 0) return;
      // Kept before its thread starts, so a destructor running meanwhile still shuts it down.
      impl->keep(client);
      std::lock_guard lock(impl->mutex);
      // Appended under the mutex; the destructor joins connections only after the acceptor has
      // stopped, so none are added during the joins.
      impl->connections.emplace_back([impl, client] { impl->serve(client); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  // The order of the steps matters. Stopping the acceptor freezes connections and open_fds.
  // Shutting every socket wakes blocked recv and poll calls. Joining precedes close so that no
  // thread uses a descriptor after it is closed or reused.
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

// Set before the acceptor starts and never changed, so it is read without the lock.
std::uint16_t ConnectProxy::port() const { return impl_->port; }

std::vector<std::string> ConnectProxy::openings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openings;
}

std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authorizations;
}

void ConnectProxy::serve(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier body for the same path; only GETs arriving afterwards see it.
  impl_->files[path] = std::move(body);
}

}  // namespace pellcove::test
