// The one way the program sends HTTP requests, behind a seam so that the
// service client can be built over any transport. The real one is libcurl
// (platform/linux/curl_transport.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace pellcove {

// A body made while it is sent, for one too large to hold in memory.
struct BodyStream {
  std::uint64_t size = 0;  // the exact length, sent as Content-Length
  // Fills `buffer` with the next bytes and gives how many (0 only once all
  // `size` were given), or nothing to cut the request off: the peer then
  // never receives the whole body.
  std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)> read;
  // Starts again from the first byte, for a request sent a second time on a
  // fresh connection; false when it cannot.
  std::function<bool()> rewind;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Nothing: a request without a body (a POST, PUT or PATCH then carries
  // "Content-Length: 0" and no Content-Type).
  std::optional<std::string> body;
  // Sent instead of `body` when set.
  std::optional<BodyStream> body_stream;
  // A reply body longer than this ends the request with an error.
  std::optional<std::size_t> max_body_bytes;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // The reply's Content-Type header as sent; empty when it had none.
  std::string content_type;
};

// The request could not be sent, or no complete reply came back.
struct TransportError {
  std::string message;
  // The reply's status when its status line had arrived before the failure
  // (the body could then not be read whole).
  std::optional<std::uint16_t> status;
  // The reply's Content-Type header, when its head had arrived with one.
  std::string content_type;
};

using HttpResult = Result<HttpResponse, TransportError>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request and waits for the whole reply. Safe to call from many
  // threads at once.
  virtual HttpResult send(const HttpRequest& request) = 0;
};

}  // namespace pellcove
