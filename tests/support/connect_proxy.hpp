// An HTTP proxy on 127.0.0.1 that takes CONNECT and joins every tunnel to one
// port of this machine, whatever host it names: a request for a name on
// another network reaches a local service through it, and through nothing
// else. It keeps how each connection opened. It may ask for a password, as an
// office's proxy does, and serves files (a configuration script) to GET.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellcove::test {

// The user and password a proxy asks for, and the scheme it asks in.
struct ProxyLogin {
  enum class Scheme { basic, digest };
  Scheme scheme = Scheme::basic;
  std::string user;
  std::string password;
};

class ConnectProxy {
 public:
  // With a login, a CONNECT without the right answer gets 407 with a
  // challenge of that scheme, and the connection stays open for the next try.
  explicit ConnectProxy(std::uint16_t target_port, std::optional<ProxyLogin> login = std::nullopt);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // How each connection so far opened: its request line ("CONNECT host:port
  // HTTP/1.1", "GET /path HTTP/1.1"), or, from a client that spoke something
  // else, its first byte as "byte 0xNN".
  std::vector<std::string> openings() const;
  // The scheme each CONNECT so far answered in ("Basic", "Digest"), "none"
  // for one without Proxy-Authorization.
  std::vector<std::string> authorizations() const;
  // Answers GET `path` with `body` from now on; any other GET gets 404.
  void serve(const std::string& path, std::string body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellcove::test
