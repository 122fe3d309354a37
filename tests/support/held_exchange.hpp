// A service whose session exchanges wait until the test ends them: a firewall
// that drops packets, a proxy in front of a service that is down. Every other
// request is answered at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_transport.hpp"

namespace pellcove::test {

class HeldExchangeTransport final : public HttpTransport {
 public:
  // What every request but the exchange gets: 200 with this body.
  explicit HeldExchangeTransport(std::string other_replies = "[]");

  HttpResult send(const HttpRequest& request) override;

  // Waits until `count` exchanges are held at once; false when that does not
  // come while a generous time passes.
  bool wait_until_held(std::size_t count);
  // Ends the exchanges held now: with an access token lasting 900 s, or, for
  // an empty `token`, as a time-out would.
  void release(const std::string& token = "");

  // Ends the exchanges still held as a time-out would, and from then on fails
  // every exchange at once: nothing is left waiting when a test ends early.
  void close();

  std::size_t exchanges() const;  // session exchanges received so far
  // The "Authorization" values of the requests that were not exchanges.
  std::vector<std::string> bearers() const;

 private:
  const std::string other_replies_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  std::size_t exchanges_ = 0;
  std::vector<std::string> releases_;  // the token of each release, in turn
  bool closed_ = false;
  std::vector<std::string> bearers_;
};

}  // namespace pellcove::test
