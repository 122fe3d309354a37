/*
 * Fakes an HTTP service for tests. A request whose URL does not end in "/devices/session" is
 * answered at once with 200 and the constructor's body, after its Authorization value (empty when
 * absent) is recorded and any body stream is read to its end. A session exchange instead blocks in
 * send until a release made after it arrived, or close, ends it. One mutex guards all state, and
 * one condition variable wakes both blocked exchanges and wait_until_held.
 */
#include "support/held_exchange.hpp"

#include <chrono>
#include <utility>

namespace pellcove::test {

HeldExchangeTransport::HeldExchangeTransport(std::string other_replies)
    : other_replies_(std::move(other_replies)) {}

HttpResult HeldExchangeTransport::send(const HttpRequest& request) {
  std::unique_lock lock(mutex_);
  if (!request.url.ends_with("/devices/session")) {
    std::string bearer;
    for (const auto& [name, value] : request.headers) {
      if (name == "Authorization") bearer = value;
    }
    bearers_.push_back(bearer);
    // Unlocked before the body is read, so a slow or stalled upload blocks neither exchanges nor
    // the test's calls.
    lock.unlock();
    // Read as a server would, so that an upload's checks on its way run.
    if (request.body_stream) {
      char buffer[4096];
      while (true) {
        const auto read = request.body_stream->read(buffer, sizeof buffer);
        if (!read) return fail(TransportError{"the body was cut off", std::nullopt, {}});
        if (*read == 0) break;
      }
    }
    return HttpResponse{200, other_replies_, "application/json"};
  }
  ++exchanges_;
  ++held_;
  changed_.notify_all();
  // Ended by the first release after it arrived.
  const std::size_t ended_by = releases_.size();
  changed_.wait(lock, [&] { return releases_.size() > ended_by || closed_; });
  --held_;
  const std::string token = releases_.size() > ended_by ? releases_[ended_by] : "";
  if (token.empty()) return fail(TransportError{"timed out", std::nullopt, {}});
  return HttpResponse{200, R"({"access_token":")" + token + R"(","expires_in":900})", "application/json"};
}

bool HeldExchangeTransport::wait_until_held(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ >= count; });
}

void HeldExchangeTransport::release(const std::string& token) {
  std::lock_guard lock(mutex_);
  releases_.push_back(token);
  changed_.notify_all();
}

void HeldExchangeTransport::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::size_t HeldExchangeTransport::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

std::vector<std::string> HeldExchangeTransport::bearers() const {
  std::lock_guard lock(mutex_);
  return bearers_;
}

}  // namespace pellcove::test
