/*
 * Exchanges a device token for a short-lived access token and builds, signs and sends the
 * service's requests. session_token hands out the cached token while it is fresh, joins a running
 * exchange for the same device digest, or starts one. The HTTP call runs outside session_mutex_,
 * and its outcome reaches waiting callers through exchange_ended_. A per-thread chain of
 * SessionTask objects lets a task take a failure it was already queued behind. The request helpers
 * build URLs from base_url_, add bearer and CSRF headers, and sort transport and HTTP outcomes
 * into ApiFailure kinds.
 */
#include "api/api_client.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "core/text.hpp"
#include "platform/linux/curl_transport.hpp"

namespace pellcove {
namespace {

// is_fresh needs more than this much lifetime left, so a token with exactly 60 seconds remaining
// is already renewed.
constexpr auto kRenewalMargin = std::chrono::seconds(60);
// The service's error code that is_token_refusal matches, for a refused access or device token.
constexpr std::string_view kInvalidToken = "invalid_token";

// The reply body of the session exchange; both members are declared with required_field in the
// Record below.
struct SessionOut {
  std::string access_token;
  std::uint64_t expires_in = 0;
};

}  // namespace

// Tells the JSON record reader which key fills which member of SessionOut.
template <>
struct Record<SessionOut> {
  static const std::vector<Field<SessionOut>>& fields() {
    // A function-local static, so the list is built once, on the first call, with thread-safe
    // initialisation.
    static const std::vector<Field<SessionOut>> list = {
        required_field("access_token", &SessionOut::access_token),
        required_field("expires_in", &SessionOut::expires_in),
    };
    return list;
  }
};

namespace {

// SHA-256 of the device token; ApiClient stores and compares only this digest, never the device
// token itself.
std::array<unsigned char, 32> digest_of(const std::string& text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// `from` + `seconds`, or the latest representable instant when that is later.
BootClock::time_point add_saturating(BootClock::time_point from, std::uint64_t seconds) {
  // The headroom is truncated to whole seconds, so with 90.5 s left before max, any `seconds` of
  // 90 or more saturates.
  auto headroom = BootClock::time_point::max() - from;
  auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(headroom).count();
  if (whole_seconds <= 0 || seconds >= static_cast<std::uint64_t>(whole_seconds)) {
    return BootClock::time_point::max();
  }
  return from + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// With now at 0 s, an expiry at 61 s is fresh and one at 60 s is not.
bool is_fresh(BootClock::time_point now, BootClock::time_point expires_at) {
  return expires_at > now && expires_at - now > kRenewalMargin;
}

// What an exchange gave its callers: a token fresh from the service.
ApiResult<SessionToken> from_exchange(const ApiResult<std::string>& outcome) {
  if (!outcome) return fail(outcome.error());
  return SessionToken{outcome.value(), false};
}

// Only ASCII letters and digits plus the bytes in `also`; bytes of 0x80 and above are always
// percent-encoded.
bool is_unreserved(unsigned char c, std::string_view also) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         also.find(static_cast<char>(c)) != std::string_view::npos;
}

// Two uppercase hex digits, high nibble first: byte 0x2F becomes "%2F".
void append_percent(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}

// Form encoding: a space becomes "+", and "*", "-", "." and "_" stay as they are, so "a b&c"
// becomes "a+b%26c".
std::string form_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (is_unreserved(c, "*-._")) {
      out += ch;
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

}  // namespace

// Stripping every trailing slash turns both "srv/" and "srv//" into "srv/api/v1", with no doubled
// slash.
ApiClient::ApiClient(std::string_view server, std::shared_ptr<HttpTransport> transport,
                     std::shared_ptr<Clock> clock)
    : transport_(std::move(transport)), clock_(std::move(clock)) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  base_url_ = std::string(server) + "/api/v1";
}

std::shared_ptr<ApiClient> make_api_client(std::string_view server) {
  return std::make_shared<ApiClient>(server, make_curl_transport(), std::make_shared<SystemClock>());
}

namespace {

// The task running on this thread, if any (see SessionTask).
thread_local const SessionTask* current_task = nullptr;

}  // namespace

// Pushes this task onto the thread's chain. The destructor restores outer_, so tasks on one thread
// must end in the reverse order of their construction.
SessionTask::SessionTask(ApiClient& api, ExchangeMark mark)
    : api_(&api), mark_(mark), outer_(current_task) {
  current_task = this;
}

SessionTask::~SessionTask() { current_task = outer_; }

// The mark is next_serial_, lowered to the serial of the oldest exchange still running. With
// serials 3 and 5 running and next_serial_ at 7, first_unsettled is 3.
ExchangeMark exchange_mark(ApiClient& api) {
  std::lock_guard lock(api.session_mutex_);
  ExchangeMark mark{api.next_serial_};
  for (const auto& running : api.running_) {
    mark.first_unsettled = std::min(mark.first_unsettled, running->serial);
  }
  return mark;
}

std::size_t callers_waiting(ApiClient& api) {
  std::lock_guard lock(api.session_mutex_);
  std::size_t waiting = 0;
  for (const auto& running : api.running_) waiting += running->waiting;
  return waiting;
}

// The same lookup as session_token, without saying whether the token came from the cache.
ApiResult<std::string> access_token(ApiClient& api, const std::string& device_token) {
  auto token = session_token(api, device_token);
  if (!token) return fail(token.error());
  return std::move(token.value().token);
}

ApiResult<SessionToken> session_token(ApiClient& api, const std::string& device_token) {
  const auto digest = digest_of(device_token);
  std::shared_ptr<ApiClient::Exchange> exchange;
  {
    std::unique_lock lock(api.session_mutex_);
    auto& cache = api.session_;
    // A cached token is served only for the same device digest, so one fetched with a replaced
    // device token is never handed out.
    if (cache && cache->device_digest == digest && is_fresh(api.clock().boot_now(), cache->expires_at)) {
      return SessionToken{cache->token, true};
    }
    for (const auto& running : api.running_) {
      if (running->device_digest != digest) continue;
      // Keep our own reference: a clear_session may take it off the list.
      const auto joined = running;
      ++joined->waiting;
      // The wait releases the lock. The predicate ignores wake-ups meant for other exchanges, and
      // clear_session also sets outcome, so a cleared exchange wakes its waiters too.
      api.exchange_ended_.wait(lock, [&] { return joined->outcome.has_value(); });
      --joined->waiting;
      return from_exchange(*joined->outcome);
    }
    // An exchange that failed while this task was already waiting is its
    // answer: asking again would wait a whole time-out more.
    const SessionTask* task = current_task;
    while (task && task->api_ != &api) task = task->outer_;
    const auto& failed = api.last_failed_;
    // The failure is reused only if that exchange had not ended when the task took its mark. With
    // a mark of 4, a failed exchange with serial 4 or later is reused; one with serial 3 is not.
    if (task && failed && failed->device_digest == digest &&
        failed->serial >= task->mark_.first_unsettled) {
      return from_exchange(*failed->outcome);
    }
    // The exchange is registered before the lock is released, so callers arriving during the HTTP
    // call join it instead of starting another.
    exchange = std::make_shared<ApiClient::Exchange>();
    exchange->serial = api.next_serial_++;
    exchange->device_digest = digest;
    api.running_.push_back(exchange);
  }

  // The exchange itself runs without the lock, so that nothing else waits
  // on it but those who need its token.
  ApiResult<std::string> outcome = fail(ApiFailure::other("the session exchange was not made"));
  std::optional<BootClock::time_point> expires_at;
  try {
    HttpRequest request = make_request(api, "POST", "/devices/session");
    add_csrf_header(request);
    add_bearer(request, device_token);
    auto session = fetch_record<SessionOut>(api, request);
    if (session) {
      // Expiry counts from when the reply arrived and saturates, so a huge expires_in cannot
      // overflow the time point.
      expires_at = add_saturating(api.clock().boot_now(), session.value().expires_in);
      outcome = std::move(session.value().access_token);
    } else {
      outcome = fail(session.error());
    }
  } catch (...) {
    // Those waiting on it must still learn that it ended.
  }

  std::lock_guard lock(api.session_mutex_);
  // An outcome already set means clear_session ran and already removed this exchange from
  // running_.
  if (!exchange->outcome) {
    std::erase(api.running_, exchange);
    const bool failed = !outcome;
    // Only a success is cached. A success also leaves last_failed_ as it was.
    if (!failed) api.session_ = ApiClient::CachedSession{outcome.value(), *expires_at, digest};
    exchange->outcome = std::move(outcome);
    if (failed) api.last_failed_ = exchange;
    // Wakes every waiter; each checks its own exchange's outcome.
    api.exchange_ended_.notify_all();
  }
  // Else the session was cleared meanwhile: this caller, like those who
  // waited, gets the clearing's failure, and the token is dropped.
  return from_exchange(*exchange->outcome);
}

// Compares by token, so a token a later exchange already cached is kept.
void forget_access_token(ApiClient& api, const std::string& token) {
  std::lock_guard lock(api.session_mutex_);
  if (api.session_ && api.session_->token == token) api.session_.reset();
}

// Only a service refusal counts; network, decoding and cleared failures never do.
bool is_token_refusal(const ApiFailure& failure) {
  return failure.kind() == ApiFailure::Kind::service && failure.api_error().code == kInvalidToken;
}

void clear_session(ApiClient& api) {
  std::lock_guard lock(api.session_mutex_);
  api.session_.reset();
  api.last_failed_.reset();
  // The exchange's owner later finds this outcome set, so it neither caches its token nor
  // overwrites the failure.
  for (const auto& running : api.running_) running->outcome = fail(ApiFailure::cleared());
  api.running_.clear();
  api.exchange_ended_.notify_all();
}

void add_csrf_header(HttpRequest& request) { request.headers.emplace_back("x-kelvo-csrf", "1"); }

void add_bearer(HttpRequest& request, const std::string& token) {
  request.headers.emplace_back("Authorization", "Bearer " + token);
}

std::string int_to_string(std::int32_t value) { return std::to_string(value); }

// Pairs keep their order: {{"q","a b"},{"n","1"}} gives "?q=a+b&n=1".
std::string encode_query(const QueryPairs& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    out += out.empty() ? '?' : '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// Unlike form_encode, "~" is kept while "*" and "." are encoded, and a space becomes "%20": "a
// b/c" gives "a%20b%2Fc".
std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c, "-_~")) {
      out += ch;
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

// `path` is appended as given; callers encode its variable segments with encode_path_segment.
HttpRequest make_request(const ApiClient& api, std::string_view method, std::string_view path,
                         const QueryPairs& query) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = api.base_url() + std::string(path) + encode_query(query);
  return request;
}

ApiResult<HttpResponse> send_request(ApiClient& api, const HttpRequest& request, bool body_needed) {
  auto result = api.transport().send(request);
  if (!result) {
    const TransportError& failed = result.error();
    // A refusal whose body broke off is still a refusal.
    if (failed.status && (*failed.status < 200 || *failed.status > 299)) {
      return fail(ApiFailure::service(ApiError{*failed.status, "http_error"}));
    }
    // A 2xx status whose body broke off counts as success only when the caller ignores the body.
    if (failed.status && !body_needed) return HttpResponse{*failed.status, {}, failed.content_type};
    return fail(ApiFailure::network(failed.message));
  }
  auto& response = result.value();
  if (response.status < 200 || response.status > 299) {
    // A refusal too long to read says only its status.
    const std::string_view body =
        check_json_reply_length(response) ? std::string_view(response.body) : std::string_view();
    // The service's error code is taken from the body when it can be read, else "http_error".
    return fail(ApiFailure::service(api_error_from_response(response.status, body)));
  }
  return std::move(response);
}

// "Application/Problem+JSON; charset=utf-8" is accepted; "application/+json" and "/x+json" are
// not, because their subtype or type is empty.
bool is_json_reply(const HttpResponse& reply) {
  const std::string_view parameters_off = std::string_view(reply.content_type).substr(0, reply.content_type.find(';'));
  const std::string type = ascii_lower(trim_ascii_space(parameters_off));
  if (type == "application/json") return true;
  // "type/subtype+json", with a subtype of its own before the suffix.
  const auto slash = type.find('/');
  return slash != std::string::npos && slash > 0 && type.ends_with("+json") &&
         type.size() > slash + 1 + std::string_view("+json").size();
}

Result<void, ApiFailure> check_json_reply_length(const HttpResponse& reply) {
  // A body of exactly kMaxJsonReplyBytes bytes still passes.
  if (reply.body.size() <= kMaxJsonReplyBytes) return {};
  return fail(ApiFailure::network("the reply is longer than " + std::to_string(kMaxJsonReplyBytes) +
                                  " bytes of JSON"));
}

ApiResult<std::string> api_get_bytes(ApiClient& api, const std::string& device_token,
                                     std::string_view path, const QueryPairs& query) {
  // Built once. Each attempt copies it before adding the bearer, so the retry in with_access_token
  // never sends two Authorization headers.
  const HttpRequest unsigned_request = make_request(api, "GET", path, query);
  return with_access_token<std::string>(
      api, device_token, [&](const std::string& token) -> ApiResult<std::string> {
        HttpRequest request = unsigned_request;
        add_bearer(request, token);
        auto reply = send_request(api, request);
        if (!reply) return fail(reply.error());
        return std::move(reply.value().body);
      });
}

ApiResult<JsonValue> api_request_json(ApiClient& api, const std::string& device_token,
                                      std::string_view method, std::string_view path,
                                      const QueryPairs& query,
                                      const std::optional<nlohmann::json>& body) {
  // The body is written once, before any token is requested. A dump that throws, as nlohmann's
  // does on invalid UTF-8, fails without a request being sent.
  HttpRequest unsigned_request = make_request(api, method, path, query);
  add_csrf_header(unsigned_request);
  if (body) {
    try {
      unsigned_request.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return fail(ApiFailure::other(std::string("the request body cannot be written: ") + e.what()));
    }
    unsigned_request.headers.emplace_back("Content-Type", "application/json");
  }
  return with_access_token<JsonValue>(
      api, device_token, [&](const std::string& token) -> ApiResult<JsonValue> {
        HttpRequest request = unsigned_request;
        add_bearer(request, token);
        auto reply = send_request(api, request);
        if (!reply) return fail(reply.error());
        // The length is checked before the strict parse, whose memory use grows with the body's
        // size.
        if (auto length = check_json_reply_length(reply.value()); !length) return fail(length.error());
        auto value = parse_json_strict(reply.value().body);
        if (!value) return fail(ApiFailure::decoding("the reply is not JSON: " + value.error().text));
        return std::move(*value);
      });
}

}  // namespace pellcove
