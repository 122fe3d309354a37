#include "platform/linux/curl_transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>
#include <vector>

#include "core/text.hpp"

namespace pellcove {
namespace {

constexpr std::size_t kIdleHandles = 4;
// Bytes a streamed body is asked for at a time.
constexpr long kUploadBuffer = 256L << 10;

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's own when the address names none
};

std::optional<UrlParts> parse_url(std::string_view url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<UrlParts> parts;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts = UrlParts{scheme, host, port};
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(handle);
  return parts;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// Whether a request may go to `url` at all, whether it stays on this machine,
// and what the desktop's proxy lookup is told of it.
struct Destination {
  bool permitted = false;
  bool loopback = false;
  // Only the scheme, host and port, as browsers hand a configuration script
  // an https address: the path and query name clients and documents, and a
  // script fetched from the network may pass on what it is shown.
  std::string origin;
};

Destination classify(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return {};
  bool loopback = is_loopback_host(parts->host);
  return {parts->scheme == "https" || (parts->scheme == "http" && loopback), loopback,
          parts->scheme + "://" + parts->host + ":" + parts->port + "/"};
}

// A desktop proxy in the form libcurl takes, or nothing when libcurl cannot
// speak its scheme. GIO's "socks" tries SOCKS version 5 first, and its SOCKS
// proxies resolve the service's name themselves, as "socks5h" does.
std::optional<std::string> curl_proxy(std::string_view uri) {
  static constexpr std::pair<std::string_view, std::string_view> kSchemes[] = {
      {"http://", "http://"},         {"https://", "https://"},     {"socks://", "socks5h://"},
      {"socks5://", "socks5h://"},    {"socks4a://", "socks4a://"}, {"socks4://", "socks4://"}};
  for (auto [from, to] : kSchemes) {
    if (uri.size() > from.size() && ascii_lower(uri.substr(0, from.size())) == from) {
      return std::string(to).append(uri.substr(from.size()));
    }
  }
  return std::nullopt;
}

// The proxy for a request to `origin`: the first of the desktop's answers
// that libcurl can follow, in the desktop's order, as other programs take it;
// nothing for a direct connection. A lookup that fails counts as "direct://":
// libproxy answers so itself when a configuration script cannot be fetched or
// throws, and one that does not parse then behaves the same.
Result<std::optional<std::string>> choose_proxy(ProxyResolver& resolver, const std::string& origin) {
  auto answer = resolver.lookup(origin);
  if (!answer) return std::optional<std::string>();
  for (const std::string& entry : *answer) {
    if (ascii_lower(entry) == "direct://") return std::optional<std::string>();
    if (auto proxy = curl_proxy(entry)) return proxy;
  }
  return fail("the desktop names no proxy this program can use");
}

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_safe_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// The reply body as it arrives, up to a limit.
struct BodySink {
  std::string body;
  std::size_t limit;
  bool too_long = false;
};

size_t append_body(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<BodySink*>(target);
  // Returning less than was given breaks the transfer off.
  if (size * count > sink->limit - sink->body.size()) {
    sink->too_long = true;
    return 0;
  }
  sink->body.append(data, size * count);
  return size * count;
}

size_t read_body(char* buffer, size_t size, size_t count, void* source) {
  try {
    auto got = static_cast<BodyStream*>(source)->read(buffer, size * count);
    return got ? *got : CURL_READFUNC_ABORT;
  } catch (...) {  // nothing may unwind through libcurl
    return CURL_READFUNC_ABORT;
  }
}

int rewind_body(void* source, curl_off_t offset, int origin) {
  auto& stream = *static_cast<BodyStream*>(source);
  if (offset != 0 || origin != SEEK_SET || !stream.rewind) return CURL_SEEKFUNC_CANTSEEK;
  return stream.rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

bool method_takes_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool has_header(const HttpRequest& request, const char* name) {
  for (const auto& [key, value] : request.headers) {
    if (curl_strequal(key.c_str(), name)) return true;
  }
  return false;
}

class HeaderList {
 public:
  ~HeaderList() { curl_slist_free_all(list_); }
  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (!grown) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlOptions options) : options_(std::move(options)) {}

  ~CurlTransport() override {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  HttpResult send(const HttpRequest& request) override {
    auto destination = classify(request.url);
    if (!destination.permitted) {
      return fail(TransportError{"the address is not https (plain http only to this machine)", std::nullopt, {}});
    }
    std::optional<std::string> proxy;
    if (!destination.loopback && options_.proxies) {
      auto chosen = choose_proxy(*options_.proxies, destination.origin);
      if (!chosen) return fail(TransportError{chosen.error().text, std::nullopt, {}});
      proxy = std::move(*chosen);
    }
    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
      if (!is_safe_header_name(name) || !is_safe_header_value(value)) {
        return fail(TransportError{"a header holds characters a header cannot carry", std::nullopt, {}});
      }
      if (!headers.add(name + ": " + value)) return fail(TransportError{"out of memory", std::nullopt, {}});
    }
    bool sends_body =
        request.body.has_value() || request.body_stream.has_value() || method_takes_body(request.method);
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies and
    // a form content type to every body.
    if (!headers.add("Expect:")) return fail(TransportError{"out of memory", std::nullopt, {}});
    if (sends_body && !has_header(request, "Content-Type") && !headers.add("Content-Type:")) {
      return fail(TransportError{"out of memory", std::nullopt, {}});
    }

    CURL* handle = take_handle();
    if (!handle) return fail(TransportError{"cannot create an HTTP handle", std::nullopt, {}});
    BodySink sink{{}, request.max_body_bytes.value_or(options_.max_reply_bytes)};
    char error_text[CURL_ERROR_SIZE] = {};
    curl_blob roots{const_cast<char*>(options_.ca_roots.data()), options_.ca_roots.size(),
                    CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
    if (options_.max_redirects > 0) {
      curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options_.max_redirects);
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    if (request.max_body_bytes) {
      curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    if (destination.loopback) {
      // A proxy from the environment must not see what goes to this machine.
      curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    } else {
      // Whatever scheme the proxy asks for, with the user and password that
      // came with its address (the desktop's, or https_proxy's); libcurl
      // takes the safest one the proxy offers.
      curl_easy_setopt(handle, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
    if (proxy) {
      curl_easy_setopt(handle, CURLOPT_PROXY, proxy->c_str());
      // The desktop weighed its own exceptions already: the environment's
      // no_proxy does not send the request round the proxy it named.
      curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
      curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
      // An https proxy is held to the same roots as the service.
      curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO_BLOB, &roots);
      curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
    }
    if (request.method == "GET" && !request.body) {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    static const std::string kNoBody;
    // The callbacks get a copy of their own: `request` stays unchanged.
    std::optional<BodyStream> stream = request.body_stream;
    if (stream) {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream->size));
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_body);
      curl_easy_setopt(handle, CURLOPT_READDATA, &*stream);
      curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, rewind_body);
      curl_easy_setopt(handle, CURLOPT_SEEKDATA, &*stream);
      curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    } else if (sends_body) {
      const std::string& bytes = request.body ? *request.body : kNoBody;
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bytes.data());
    }

    CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    char* type = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
    std::string content_type = type ? type : "";
    give_back(handle);

    std::optional<std::uint16_t> received_status;
    if (status >= 100 && status <= 999) received_status = static_cast<std::uint16_t>(status);
    if (sink.too_long || code == CURLE_FILESIZE_EXCEEDED) {
      return fail(TransportError{"the reply is longer than this request accepts", received_status, content_type});
    }
    if (code != CURLE_OK) {
      std::string message = error_text[0] ? error_text : curl_easy_strerror(code);
      return fail(TransportError{std::move(message), received_status, std::move(content_type)});
    }
    if (!received_status) return fail(TransportError{"no status in the reply", std::nullopt, {}});
    return HttpResponse{*received_status, std::move(sink.body), std::move(content_type)};
  }

 private:
  // Handles are kept between requests so that their connections are reused.
  CURL* take_handle() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  CurlOptions options_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace

bool is_permitted_url(std::string_view url) { return classify(url).permitted; }

bool is_safe_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::shared_ptr<HttpTransport> make_curl_transport(CurlOptions options) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace pellcove
