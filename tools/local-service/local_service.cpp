#include "local_service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "practice.hpp"

namespace pellcove::local_service {
namespace {

// httplib parses multipart bodies itself and then keeps no raw bytes; the
// real content type waits under this name while the body is read as is.
constexpr const char* kStashedContentType = "X-Local-Service-Content-Type";
// Marks a "Content-Length: 0" the service added itself (see below).
constexpr const char* kAddedLength = "X-Local-Service-Added-Length";

// Compares byte by byte after tolower; the cast to unsigned char keeps bytes above 127 valid for
// tolower. Strings of different lengths are unequal at once, so "content-type" equals
// "Content-Type" but not "Content-Type ".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Besides httplib's address entries, the two service markers are dropped so the log holds only
// headers the client sent.
bool is_internal_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT" || name == kStashedContentType || name == kAddedLength;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  }
  return pattern == path;
}

// Any family other than IPv4 or IPv6 gives -1, which no real port equals.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The socket of the connection between these two ports, or -1. httplib hands
// handlers no socket, so it is found among the process's own.
int connection_socket(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." leave strtol stopped at '.', so they are skipped, as is the descriptor the
    // directory listing itself holds.
    if (*end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    int sock = static_cast<int>(fd);
    // Descriptors that are not connected sockets fail one of these calls and are passed over.
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      found = sock;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Shuts the server's end of the connection, so the client sees it close
// without a byte of reply.
void drop_connection(int local_port, int remote_port) {
  const int sock = connection_socket(local_port, remote_port);
  if (sock >= 0) shutdown(sock, SHUT_RDWR);
}

// Whether the client has closed its end of the connection (or it is gone).
bool client_gone(int local_port, int remote_port) {
  const int sock = connection_socket(local_port, remote_port);
  // A connection that can no longer be found counts as gone, so a held request is let go.
  if (sock < 0) return true;
  char byte = 0;
  // Peeks without consuming or blocking: 0 is an orderly close, EAGAIN means open but quiet, and
  // any other error means the connection broke. A waiting byte counts as still there.
  const ssize_t peeked = recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::error(int status, std::string_view code) {
  // For example, error(503, "unavailable") gives the body {"error":{"code":"unavailable"}}.
  return json(status, nlohmann::json{{"error", {{"code", code}}}}.dump());
}

Reply Reply::json(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  // json leaves the default application/json; text then replaces it.
  Reply reply = json(status, std::move(body));
  reply.content_type = std::move(content_type);
  return reply;
}

Reply Reply::dropped() {
  Reply reply;
  reply.drop = true;
  return reply;
}

Reply Reply::held() {
  Reply reply;
  reply.unanswered = true;
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  // The body is empty and sent as text/plain.
  Reply reply = text(status, "");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

Reply Reply::slow(std::chrono::milliseconds delay, Reply reply) {
  // Replaces any delay `reply` already had; serve adds the service's latency on top.
  reply.delay = delay;
  return reply;
}

// seen counts every request that matched the method and path, including skipped ones; answered
// counts those this rule replaced, for the `times` limit.
struct ScriptState {
  Script rule;
  std::size_t seen = 0;
  std::size_t answered = 0;
};

namespace {

std::unique_ptr<httplib::Server> make_server(const Options& options) {
  // Giving either file selects SSLServer; the constructor's is_valid check reports a certificate
  // or key it cannot use.
  if (options.tls_certificate_file.empty() && options.tls_key_file.empty()) {
    return std::make_unique<httplib::Server>();
  }
  return std::make_unique<httplib::SSLServer>(options.tls_certificate_file.c_str(), options.tls_key_file.c_str());
}

}  // namespace

struct LocalService::Impl {
  explicit Impl(const Options& options)
      : server(make_server(options)), tls(dynamic_cast<httplib::SSLServer*>(server.get()) != nullptr),
        practice(options) {}

  void serve(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // new uploads, or stopping
  Practice practice;
  std::vector<LoggedRequest> log;
  std::vector<ScriptState> scripts;
  bool stopping = false;
  bool echo = false;
  std::chrono::milliseconds latency{0};
};

void LocalService::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest request;
  request.method = req.method;
  // Splits at the first '?': "/api/v1/clients?page=2" gives path "/api/v1/clients" and query
  // "page=2"; with no '?', substr takes the whole target.
  auto question = req.target.find('?');
  request.path = req.target.substr(0, question);
  if (question != std::string::npos) request.query = req.target.substr(question + 1);
  for (const auto& [name, value] : req.headers) {
    if (is_internal_header(name)) continue;
    // Leaves out the Content-Length the pre-routing hook added, so the log shows what the client
    // sent.
    if (iequals(name, "Content-Length") && req.has_header(kAddedLength)) continue;
    bool stashed = iequals(name, "Content-Type") && req.has_header(kStashedContentType);
    // For multipart requests the logged Content-Type is the client's original, not the
    // octet-stream put in its place.
    request.headers.emplace_back(name, stashed ? req.get_header_value(kStashedContentType) : value);
  }
  request.body = req.body;

  Reply reply;
  {
    std::lock_guard lock(mutex);
    // Logged before any rule is applied, so dropped and held requests are recorded too.
    log.push_back(request);
    bool scripted = false;
    for (auto& state : scripts) {
      const Script& rule = state.rule;
      if ((rule.method != "*" && rule.method != request.method) || !path_matches(rule.path, request.path)) {
        continue;
      }
      // With skip 1 and times 1: the first match has seen 0 and is skipped; the second is
      // answered; the third finds answered at 1 and goes to the practice.
      if (state.seen++ < rule.skip) continue;
      if (rule.times != 0 && state.answered >= rule.times) continue;
      ++state.answered;
      reply = rule.reply;
      scripted = true;
      break;
    }
    // Waiters are woken only when this request added an upload.
    std::size_t uploads_before = practice.uploads().size();
    if (!scripted) reply = practice.handle(request, std::chrono::steady_clock::now());
    // Latency applies to scripted and practice replies alike.
    reply.delay += latency;
    if (practice.uploads().size() != uploads_before) changed.notify_all();
    if (echo) {
      std::cout << request.method << ' ' << req.target << " -> "
                << (reply.drop   ? std::string("dropped")
                    : reply.unanswered ? std::string("held")
                                 : std::to_string(reply.status))
                << std::endl;
    }
  }

  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex);
    // Waits with the mutex released; setting stopping cuts the delay short.
    changed.wait_for(lock, reply.delay, [this] { return stopping; });
  }
  if (reply.unanswered) {
    // Each held request keeps one of the server's few threads: it is let go
    // once its client has given up.
    std::unique_lock lock(mutex);
    // Polls every 250 ms and drops the lock while scanning descriptors so other requests are not
    // blocked. It returns without filling `res`.
    while (!changed.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping; })) {
      lock.unlock();
      const bool gone = client_gone(req.local_port, req.remote_port);
      lock.lock();
      if (gone) break;
    }
    return;
  }
  if (reply.drop) {
    drop_connection(req.local_port, req.remote_port);
    return;
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // Assigning the body directly avoids set_content, which would add a Content-Type.
  if (reply.content_type.empty()) {
    res.body = reply.body;  // sent with no Content-Type at all
  } else {
    res.set_content(reply.body, reply.content_type);
  }
}

LocalService::LocalService() : LocalService(Options{}) {}

LocalService::LocalService(Options options) : impl_(std::make_unique<Impl>(options)) {
  // A dropped connection must not end the process when a write meets it.
  std::signal(SIGPIPE, SIG_IGN);
  if (!impl_->server->is_valid()) throw std::runtime_error("local service: unusable certificate or key");
  auto& server = *impl_->server;
  // Runs before httplib reads the body, so these header changes decide how the body is read.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is the server's own, not const; only its view is.
    auto& request = const_cast<httplib::Request&>(req);
    // A request without a length and not chunked has no body; httplib would
    // otherwise read until the client closes.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      request.headers.emplace("Content-Length", "0");
      request.headers.emplace(kAddedLength, "1");
    }
    // httplib would split a multipart body into parts and keep no raw bytes; declaring it
    // octet-stream keeps the body whole, and the real type is stashed for serve.
    if (req.is_multipart_form_data()) {
      std::string type = request.get_header_value("Content-Type");
      request.headers.erase("Content-Type");
      request.headers.emplace("Content-Type", "application/octet-stream");
      request.headers.emplace(kStashedContentType, type);
    }
    // Unhandled lets routing go on to the catch-all handlers below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The raw Impl pointer stays valid because the destructor stops the server and joins its thread
  // before impl_ is destroyed.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  // The pattern is a regex matching any path, so one handler serves all six methods.
  const std::string any = ".*";
  server.Get(any, handler);
  server.Post(any, handler);
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);
  // Idle keep-alive connections close after one second.
  server.set_keep_alive_timeout(1);
  server.set_tcp_nodelay(true);

  if (options.port == 0) {
    // Asks the system for a free port; failure gives -1, which the check below turns into an
    // exception.
    impl_->port = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", options.port)) {
    impl_->port = options.port;
  } else {
    impl_->port = -1;
  }
  if (impl_->port <= 0) throw std::runtime_error("local service: cannot listen on 127.0.0.1");
  // The server is owned by impl_, so the reference stays valid for the thread's life.
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() has no effect on a server that is not running yet, which would
  // leave the destructor waiting for the listener forever.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping is set and broadcast first, so delayed and held handlers return; then stop lets
// listen_after_bind end and the join can finish.
LocalService::~LocalService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LocalService::port() const { return impl_->port; }

std::string LocalService::server_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void LocalService::set_pairing_code(std::string code) {
  std::lock_guard lock(impl_->mutex);
  impl_->practice.set_pairing_code(std::move(code));
}

void LocalService::add_device_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->practice.add_device_token(std::move(token));
}

void LocalService::revoke_all_tokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->practice.revoke_all_tokens();
}

void LocalService::expire_access_tokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->practice.expire_access_tokens();
}

void LocalService::set_token_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->practice.set_token_lifetime(seconds);
}

void LocalService::set_clients(std::vector<Client> clients) {
  std::lock_guard lock(impl_->mutex);
  impl_->practice.set_clients(std::move(clients));
}

std::vector<Client> LocalService::clients() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->practice.clients();
}

void LocalService::script(Script rule) {
  std::lock_guard lock(impl_->mutex);
  // Appended, so rules added earlier take precedence when several match.
  impl_->scripts.push_back({std::move(rule)});
}

void LocalService::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(impl_->mutex);
  impl_->latency = latency;
}

void LocalService::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

std::vector<LoggedRequest> LocalService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy taken under the lock, so callers never see the log change.
  return impl_->log;
}

std::vector<LoggedRequest> LocalService::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> matching;
  for (const auto& request : impl_->log) {
    // Exact, case-sensitive comparison; no wildcard as in scripts.
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

std::vector<ReceivedUpload> LocalService::uploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->practice.uploads();
}

void LocalService::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
  // Uploads are cleared with the log; scripts and their counters are kept.
  impl_->practice.clear_uploads();
}

bool LocalService::wait_for_uploads(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate also stops at shutdown, so the count is checked again: stopping before `count`
  // uploads arrived returns false.
  return impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->stopping || impl_->practice.uploads().size() >= count;
  }) && impl_->practice.uploads().size() >= count;
}

void LocalService::set_echo(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->echo = on;
}

}  // namespace pellcove::local_service
