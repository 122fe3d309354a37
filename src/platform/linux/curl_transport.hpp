// The HTTP transport on libcurl.
//
// Certificates are always verified against the roots built into the program
// (the CA bundle present at build time), never the machine's store, so that a
// root added to the machine later does not make the program trust a new
// issuer; nothing turns that off. Redirects are followed only when the options
// ask for it, and then only to https. Plain http is accepted only towards the
// loopback interface, so that tokens never cross a network in the clear.
//
// A request that leaves this machine goes through the proxy the desktop's
// settings name for its address (GIO's resolver, asked anew each time, so that
// a change of the setting shows at the next request, and told only the
// address's scheme, host and port); when they name none, or cannot say,
// libcurl's own reading of the environment (https_proxy, no_proxy) applies.
// The proxy only ever carries the TLS connection through a tunnel (CONNECT or
// SOCKS), and the service's certificate is verified as without one. A proxy
// that asks for a password is answered in whichever scheme it asks for, with
// the user and password its address carries. Requests to this machine never
// go through a proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_transport.hpp"
#include "platform/proxy_resolver.hpp"

namespace pellcove {

inline constexpr std::string_view kUserAgent = "PellcoveDesktop/" PELLCOVE_VERSION;
inline constexpr std::chrono::milliseconds kRequestTimeout{120'000};
// No reply of the service comes near this (page images and export files
// included); a longer one is broken off as a network failure rather than held
// in memory.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

// The PEM bundle embedded at build time from the CMake setting
// PELLCOVE_CA_BUNDLE.
std::string_view built_in_ca_roots();

struct CurlOptions {
  std::string user_agent{kUserAgent};
  // Bounds each whole request: connecting, sending and reading the reply.
  std::chrono::milliseconds timeout = kRequestTimeout;
  // The PEM certificates a server's chain must end in. Tests give the roots
  // of their own test authority here.
  std::string ca_roots{built_in_ca_roots()};
  // Redirects followed per request (each to https only); 0 follows none.
  long max_redirects = 0;
  // No reply body is read past this unless the request sets a limit of its
  // own (an update package).
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // Names the proxy for each request that leaves this machine; none leaves
  // the choice to the environment alone.
  std::shared_ptr<ProxyResolver> proxies = make_desktop_proxy_resolver();
};

std::shared_ptr<HttpTransport> make_curl_transport(CurlOptions options = {});

// True for an https address, and for an http address whose host is a
// loopback address (127.0.0.0/8, [::1] or localhost).
bool is_permitted_url(std::string_view url);

// True when `value` can stand in a header: no control character but the tab.
bool is_safe_header_value(std::string_view value);

}  // namespace pellcove
