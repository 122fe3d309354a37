// An HTTP proxy on 127.0.0.1 that takes CONNECT and joins every tunnel to one
// port of this machine, whatever host it names: a request for a name on
// another network reaches a local service through it, and through nothing
// else. It keeps how each connection opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellcove::test {

class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t target_port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // How each connection so far opened: its CONNECT line ("CONNECT host:port
  // HTTP/1.1"), or, from a client that spoke something else, its first byte
  // as "byte 0xNN".
  std::vector<std::string> openings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellcove::test
