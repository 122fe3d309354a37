// A service client over the real curl transport, talking to the local
// stand-in of the service on 127.0.0.1, with a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/api_client.hpp"
#include "local_service.hpp"
#include "platform/linux/curl_transport.hpp"
#include "support/doubles.hpp"

namespace pellcove::test {

namespace ls = pellcove::local_service;

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kDevice = "device-token-1";

  ServiceTest() { service.add_device_token(kDevice); }

  std::shared_ptr<ApiClient> client_with_timeout(std::chrono::milliseconds timeout) {
    return std::make_shared<ApiClient>(service.server_url(), make_curl_transport({.timeout = timeout}),
                                       clock);
  }

  // The requests the service received, without the session exchanges.
  std::vector<ls::LoggedRequest> service_requests() const {
    std::vector<ls::LoggedRequest> out;
    for (auto& request : service.requests()) {
      if (request.path != "/api/v1/devices/session") out.push_back(request);
    }
    return out;
  }

  ls::LocalService service;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ApiClient> api = client_with_timeout(std::chrono::seconds(10));
};

}  // namespace pellcove::test
