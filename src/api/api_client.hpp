// The client of the service's API: one per process, shared by every command
// and task. It holds the API base address, the transport and the session, the
// short-lived access token obtained for the stored device token.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "core/json_record.hpp"
#include "core/regular_file.hpp"
#include "platform/clock.hpp"
#include "platform/http_transport.hpp"

namespace pellcove {

// Query pairs, appended to the address in this order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Where a task stands towards the session's exchanges, taken when the task is
// asked for (a command at its dispatch, a scanner pass as it starts): the
// first exchange that had not ended by then.
struct ExchangeMark {
  std::uint64_t first_unsettled = 0;
};

// An access token and where it came from: the cache, or an exchange this
// call made or waited for.
struct SessionToken {
  std::string token;
  bool from_cache = false;
};

class ApiClient {
 public:
  // `server` is the settings' server address; every trailing "/" is removed
  // and "/api/v1" appended.
  ApiClient(std::string_view server, std::shared_ptr<HttpTransport> transport,
            std::shared_ptr<Clock> clock);

  const std::string& base_url() const { return base_url_; }
  HttpTransport& transport() { return *transport_; }
  const Clock& clock() const { return *clock_; }

 private:
  friend ApiResult<SessionToken> session_token(ApiClient& api, const std::string& device_token);
  friend void forget_access_token(ApiClient& api, const std::string& token);
  friend void clear_session(ApiClient& api);
  friend ExchangeMark exchange_mark(ApiClient& api);
  friend std::size_t callers_waiting(ApiClient& api);

  using Digest = std::array<unsigned char, 32>;

  struct CachedSession {
    std::string token;
    // On the boot-time clock: a token whose lifetime ran out while the
    // machine slept is renewed before the first request after waking.
    BootClock::time_point expires_at;
    // The device token the access token was obtained with, as a digest: a
    // token fetched with a replaced device token is never handed out.
    Digest device_digest{};
  };

  // One exchange of a device token for an access token, while it runs and
  // as its callers learn how it ended.
  struct Exchange {
    std::uint64_t serial = 0;
    Digest device_digest{};
    std::optional<ApiResult<std::string>> outcome;  // set once it has ended
    std::size_t waiting = 0;                          // callers waiting for it
  };

  std::string base_url_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<Clock> clock_;
  // Never held across an exchange: callers that arrive while one runs wait
  // for its end on `exchange_ended_` and share its outcome, so a caller
  // waits for one exchange at most and clear_session never waits at all.
  std::mutex session_mutex_;
  std::condition_variable exchange_ended_;
  std::optional<CachedSession> session_;
  std::vector<std::shared_ptr<Exchange>> running_;  // one per device token asked for
  std::uint64_t next_serial_ = 0;
  // The latest exchange that failed: a task that was already waiting when
  // it ran takes its failure rather than making another (see SessionTask).
  std::shared_ptr<const Exchange> last_failed_;
};

// The one service client of the process, speaking to `server` over the real
// HTTPS transport with the system clock.
std::shared_ptr<ApiClient> make_api_client(std::string_view server);

// ---- session ----

// An access token for `device_token`: the cached one while more than 60
// seconds of its lifetime remain, else a new one from the service. A call
// made while an exchange for the same device token runs waits for that one
// and shares how it ends, its token or its failure.
ApiResult<std::string> access_token(ApiClient& api, const std::string& device_token);

// access_token, saying where the token came from.
ApiResult<SessionToken> session_token(ApiClient& api, const std::string& device_token);

// Drops the cached access token if it is still `token`: the service refused
// it. A token a later exchange brought stays.
void forget_access_token(ApiClient& api, const std::string& token);

// The service refused the access token or the device token ("invalid_token").
bool is_token_refusal(const ApiFailure& failure);

// Makes one request, `attempt(access_token)`, with an access token for
// `device_token`. A cached access token the service refuses with
// "invalid_token" says nothing of the device (a clock that missed a sleep, a
// machine restored from a snapshot, a service that forgot its tokens): it is
// forgotten and the request is made once more with the token of a new
// exchange. Only a refusal of that token, or of the exchange itself, is
// the caller's "invalid_token".
template <class T, class Attempt>
ApiResult<T> with_access_token(ApiClient& api, const std::string& device_token, Attempt&& attempt) {
  auto first = session_token(api, device_token);
  if (!first) return fail(first.error());
  ApiResult<T> result = attempt(std::as_const(first.value().token));
  if (result || !first.value().from_cache || !is_token_refusal(result.error())) return result;
  forget_access_token(api, first.value().token);
  auto renewed = access_token(api, device_token);
  if (!renewed) return fail(renewed.error());
  return attempt(std::as_const(renewed.value()));
}

// Forgets the cached access token, at once. An exchange still running then
// ends, for everyone waiting on it, in a failure whose code is
// "not_connected", and the token it brings back later is dropped unused:
// the device token it was made with has just been deleted or replaced.
void clear_session(ApiClient& api);

// The mark of a task asked for now.
ExchangeMark exchange_mark(ApiClient& api);

// How many callers wait now for an exchange another caller runs.
std::size_t callers_waiting(ApiClient& api);

// One task's calls on this thread, for as long as it lives. A task that was
// already waiting when an exchange ran (queued behind busy workers, or a
// scanner pass that asked before) takes that exchange's failure instead of
// making another: the session's failures never chain one time-out after
// another. A token is never taken that way; the cache serves it.
class SessionTask {
 public:
  SessionTask(ApiClient& api, ExchangeMark mark);
  explicit SessionTask(ApiClient& api) : SessionTask(api, exchange_mark(api)) {}
  ~SessionTask();
  SessionTask(const SessionTask&) = delete;
  SessionTask& operator=(const SessionTask&) = delete;

 private:
  const ApiClient* api_;
  ExchangeMark mark_;
  const SessionTask* outer_;
  friend ApiResult<SessionToken> session_token(ApiClient& api, const std::string& device_token);
};

// ---- building requests ----

void add_csrf_header(HttpRequest& request);
void add_bearer(HttpRequest& request, const std::string& token);
std::string int_to_string(std::int32_t value);
// "?name=value&..." form-encoded; empty for an empty list.
std::string encode_query(const QueryPairs& query);
// `text` as one path segment: every byte but ASCII letters, digits, "-", "_"
// and "~" percent-encoded.
std::string encode_path_segment(std::string_view text);

// Sends `request` and sorts the outcome: a transport failure is a network
// failure; a reply outside 2xx is the service's refusal. When the caller
// does not need the body (`body_needed` false), a 2xx reply whose body then
// broke off is still a success, with an empty body.
ApiResult<HttpResponse> send_request(ApiClient& api, const HttpRequest& request, bool body_needed = true);

// Whether the reply says its body is JSON (application/json, or a type whose
// subtype ends in "+json", with any parameters), as every answer of the
// service does. A page that something in front of the service answers with
// (a proxy's, a load balancer's maintenance page) does not.
bool is_json_reply(const HttpResponse& reply);

// The strict reader needs many times the size of what it reads, so a JSON
// reply longer than this (far more than any real one) is not read but taken
// for a network failure, as the transport takes a reply of any kind past its
// own limit.
inline constexpr std::size_t kMaxJsonReplyBytes = std::size_t{16} << 20;

// Whether the reply is short enough to be read as JSON; a network failure
// when it is not.
Result<void, ApiFailure> check_json_reply_length(const HttpResponse& reply);

// Sends `request` and reads the 2xx reply's body as the record T; a body
// that is not one is a decoding failure.
template <class T>
ApiResult<T> fetch_record(ApiClient& api, const HttpRequest& request) {
  auto reply = send_request(api, request);
  if (!reply) return fail(reply.error());
  if (auto length = check_json_reply_length(reply.value()); !length) return fail(length.error());
  auto record = read_json_as<T>(reply.value().body);
  if (!record) return fail(ApiFailure::decoding("the reply cannot be read: " + record.error().text));
  return std::move(*record);
}

// A request to `base_url` + `path` + the encoded query.
HttpRequest make_request(const ApiClient& api, std::string_view method, std::string_view path,
                         const QueryPairs& query = {});

// ---- authenticated helpers ----

// GET `path`: the reply body's bytes, whatever their type.
ApiResult<std::string> api_get_bytes(ApiClient& api, const std::string& device_token,
                                     std::string_view path, const QueryPairs& query);

// `method` `path` with an optional JSON body: the reply body as one JSON value.
ApiResult<JsonValue> api_request_json(ApiClient& api, const std::string& device_token,
                                      std::string_view method, std::string_view path,
                                      const QueryPairs& query,
                                      const std::optional<nlohmann::json>& body);

// ---- upload ----

// What an upload with an expected digest answers when the file could not be
// read, or its bytes were not those of the digest (it changed since it was
// fingerprinted): the request was cut off before the body's end.
inline constexpr std::string_view kContentChanged = "content_changed";

// Uploads the file at `path` to the client as a document named `file_name`,
// streamed from disk, never held whole. The file is opened only after the
// access token was obtained, and only as a regular file (without waiting on
// anything else). With `expected_digest`, what is sent is hashed on the way
// and must have that digest; a file that cannot be read gives
// kContentChanged then, else "unexpected" without a request. Fails with the
// error code ("network", "invalid_token", ...).
Result<void> upload_document(ApiClient& api, const std::string& device_token,
                             const std::string& client_id, const std::filesystem::path& path,
                             std::string_view file_name,
                             const std::optional<std::string>& expected_digest = std::nullopt);
// The same for a file the caller opened and checked: what is sent is read
// from that very file, from its start.
Result<void> upload_document(ApiClient& api, const std::string& device_token,
                             const std::string& client_id, OpenedFile file,
                             std::string_view file_name, const std::string& expected_digest);

// The media type a document is sent as, by its name's extension.
std::string_view media_type_for(std::string_view file_name);

}  // namespace pellcove
