// The HTTP transport on libcurl.
//
// Certificates are always verified against the system's CA bundle; nothing
// turns that off. Redirects are followed only when the options ask for it,
// and then only to https. Plain http is accepted only towards the loopback
// interface, so that tokens never cross a network in the clear.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_transport.hpp"

namespace pellcove {

inline constexpr std::string_view kUserAgent = "PellcoveDesktop/" PELLCOVE_VERSION;
inline constexpr std::chrono::milliseconds kRequestTimeout{120'000};
inline constexpr std::string_view kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

struct CurlOptions {
  std::string user_agent{kUserAgent};
  // Bounds each whole request: connecting, sending and reading the reply.
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::string ca_bundle{kCaBundle};
  // Redirects followed per request (each to https only); 0 follows none.
  long max_redirects = 0;
};

std::shared_ptr<HttpTransport> make_curl_transport(CurlOptions options = {});

// True for an https address, and for an http address whose host is a
// loopback address (127.0.0.0/8, [::1] or localhost).
bool is_permitted_url(std::string_view url);

// True when `value` can stand in a header: no control character but the tab.
bool is_safe_header_value(std::string_view value);

}  // namespace pellcove
