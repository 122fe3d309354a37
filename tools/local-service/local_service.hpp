// A stand-in for the Pellcove service, listening on 127.0.0.1 only.
//
// It answers every endpoint the program calls (pairing, session, clients,
// upload, binder, page images, review, corrections, verification, TaxCycle
// package, GIFI export) from a small in-memory practice, keeps a log of every
// request exactly as it arrived, and can be told per route to misbehave.
//
// Typical use in a test:
//
//   pellcove::local_service::LocalService service;          // ephemeral port
//   config.server = service.server_url();                   // "http://127.0.0.1:PORT"
//   service.add_device_token("device-token-1");             // a paired workstation
//   ... run the program's code ...
//   auto uploads = service.uploads();                       // client id, name, bytes
//   service.script({"POST", "/api/v1/clients/*", Reply::error(500, "")});
//
// Every member function is safe to call from any thread while the service runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellcove::local_service {

inline constexpr std::string_view kApiPrefix = "/api/v1";

// One request as it reached the service.
struct LoggedRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded, without the query
  std::string query;  // as sent, without the "?"; empty when there was none
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;   // the raw bytes

  // The first value of the header `name` (compared without case), if sent.
  std::optional<std::string> header(std::string_view name) const;
};

// A document received through the upload endpoint.
struct ReceivedUpload {
  std::string client_id;     // the path segment, percent-decoded
  std::string file_name;     // the filename parameter, unescaped
  std::string content_type;  // the part's media type
  std::string content;       // the part's bytes
};

struct Client {
  std::string id;
  std::string legal_name;
  std::optional<std::string> operating_name;
};

// What a scripted route answers instead of the practice.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::chrono::milliseconds delay{0};  // waits this long before answering
  bool drop = false;                   // closes the connection without a byte
  bool unanswered = false;             // see held()
  std::vector<std::pair<std::string, std::string>> headers;  // sent besides Content-Type

  // An error reply in the service's shape: {"error":{"code":...}}.
  static Reply error(int status, std::string_view code);
  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply dropped();
  // Never answered: the request waits until its client gives up and closes
  // the connection, or the service stops.
  static Reply held();
  // `reply`, sent after `delay`.
  static Reply slow(std::chrono::milliseconds delay, Reply reply);
  // A redirect to `location` with this status (301, 302, 303, 307 or 308).
  static Reply redirect(int status, std::string location);
};

// Requests with this method and path get `reply` instead of the practice's
// answer. `method` "*" matches any method; a `path` ending in "*" matches
// every path that begins with the rest. The first `skip` matching requests
// pass through untouched; then the next `times` ones are answered (0: all).
struct Script {
  std::string method;
  std::string path;
  Reply reply;
  std::size_t skip = 0;
  std::size_t times = 0;
};

struct Options {
  int port = 0;  // 0: an ephemeral port
  std::string pairing_code = "ABCD-1234";
  std::uint64_t token_lifetime_seconds = 900;
  // Sets up the demo practice when true (demo_practice.hpp): seven clients
  // with French and English names, two tax years of slips, receipts,
  // statements and notices in every review state, and GIFI books for the
  // corporations.
  bool demo_clients = true;
  // PEM files: when both are given the service speaks https instead of http.
  std::string tls_certificate_file;
  std::string tls_key_file;
};

class LocalService {
 public:
  LocalService();
  explicit LocalService(Options options);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  int port() const;
  // The program's `server` setting for this service: "http://127.0.0.1:PORT"
  // (https with a certificate).
  std::string server_url() const;

  // ---- the practice ----
  // The one pairing code the service accepts (reusable).
  void set_pairing_code(std::string code);
  // Makes `token` a device token that the session exchange accepts.
  void add_device_token(std::string token);
  // Every device token and access token stops working ("invalid_token").
  void revoke_all_tokens();
  // Every access token handed out so far is refused ("invalid_token"), as
  // when its lifetime ran out or the service forgot it; device tokens still
  // exchange for new ones.
  void expire_access_tokens();
  // The lifetime the session exchange hands out, in seconds.
  void set_token_lifetime(std::uint64_t seconds);
  // Replaces the practice's clients (their binders start empty).
  void set_clients(std::vector<Client> clients);
  std::vector<Client> clients() const;

  // ---- misbehaviour ----
  void script(Script rule);
  // Every reply waits this long more before it is sent: a service far away.
  void set_latency(std::chrono::milliseconds latency);
  void clear_scripts();

  // ---- what was received ----
  std::vector<LoggedRequest> requests() const;
  // The logged requests with this method and path (path without query).
  std::vector<LoggedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::vector<ReceivedUpload> uploads() const;
  void clear_log();
  // Waits until at least `count` uploads were received; false on time-out.
  bool wait_for_uploads(std::size_t count, std::chrono::milliseconds timeout) const;

  // Prints one line per request to standard output (the standalone program).
  void set_echo(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellcove::local_service
