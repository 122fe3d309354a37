// The one way the program sends HTTP requests, behind a seam so that the
// service client can be built over any transport. The real one is libcurl
// (platform/linux/curl_transport.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pellcove {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Nothing: a request without a body (a POST, PUT or PATCH then carries
  // "Content-Length: 0" and no Content-Type).
  std::optional<std::string> body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// The request could not be sent, or no complete reply came back.
struct TransportError {
  std::string message;
  // The reply's status when its status line had arrived before the failure
  // (the body could then not be read whole).
  std::optional<std::uint16_t> status;
};

using HttpResult = std::variant<HttpResponse, TransportError>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request and waits for the whole reply. Safe to call from many
  // threads at once.
  virtual HttpResult send(const HttpRequest& request) = 0;
};

}  // namespace pellcove
