// Requests that leave this machine go through the proxy the desktop names,
// only ever as a tunnel, with the service's certificate checked as without
// one; requests to this machine never do. The service here is a local one
// under a name on no network ("service.pellcove.test"): only a proxy that
// joins its tunnels to it can reach it.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"
#include "local_service.hpp"
#include "platform/linux/curl_transport.hpp"
#include "support/connect_proxy.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "support/waiting.hpp"

namespace pellcove::test {
namespace {

// Answers each lookup as told, and keeps the addresses it was asked about.
class FixedProxies final : public ProxyResolver {
 public:
  explicit FixedProxies(Result<std::vector<std::string>> answer) : answer_(std::move(answer)) {}
  Result<std::vector<std::string>> lookup(const std::string& url) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(url);
    return answer_;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  const Result<std::vector<std::string>> answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

class Proxy : public ::testing::Test {
 public:
  HttpResult get(const std::string& url, std::shared_ptr<ProxyResolver> proxies) {
    auto transport = make_curl_transport({.timeout = std::chrono::seconds(30),
                                          .ca_roots = read_text(certificates.ca_certificate),
                                          .proxies = std::move(proxies)});
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    return transport->send(request);
  }

  std::string remote() const { return "https://service.pellcove.test:" + std::to_string(service.port()); }
  std::string tunnel_to_remote() const {
    return "CONNECT service.pellcove.test:" + std::to_string(service.port()) + " HTTP/1.1";
  }
  std::string through(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port());
  }

  TempDir dir;
  TestCertificates certificates = make_test_certificates(dir.path());
  local_service::LocalService service{{.tls_certificate_file = certificates.server_certificate.string(),
                                       .tls_key_file = certificates.server_key.string()}};
  ConnectProxy proxy{static_cast<std::uint16_t>(service.port())};
};

TEST_F(Proxy, ARequestLeavingTheMachineTakesTheDesktopsProxy) {
  struct Case {
    const char* name;
    std::function<Result<std::vector<std::string>>(const Proxy&)> answer;
    std::optional<std::string> https_proxy;  // the environment's
    bool reaches_service;
    std::function<std::vector<std::string>(const Proxy&)> openings;
  };
  using Answer = Result<std::vector<std::string>>;
  const auto none = [](const Proxy&) { return std::vector<std::string>{}; };
  const Case cases[] = {
      {"an http proxy", [](const Proxy& t) -> Answer { return std::vector{t.through("http")}; }, std::nullopt, true,
       [](const Proxy& t) { return std::vector{t.tunnel_to_remote()}; }},
      {"a proxy after one of a scheme it cannot speak",
       [](const Proxy& t) -> Answer { return std::vector{t.through("ftp"), t.through("http")}; }, std::nullopt, true,
       [](const Proxy& t) { return std::vector{t.tunnel_to_remote()}; }},
      // The environment's proxy still applies when the desktop names none.
      {"direct, with a proxy in the environment", [](const Proxy&) -> Answer { return std::vector<std::string>{"direct://"}; },
       "http://127.0.0.1:PROXY", true, [](const Proxy& t) { return std::vector{t.tunnel_to_remote()}; }},
      // The desktop's choice is followed even over the environment's.
      {"the desktop's proxy over the environment's",
       [](const Proxy& t) -> Answer { return std::vector{t.through("http")}; }, "http://127.0.0.1:1", true,
       [](const Proxy& t) { return std::vector{t.tunnel_to_remote()}; }},
      // GIO's "socks" is spoken as SOCKS 5, which hands the proxy the name.
      {"a socks proxy", [](const Proxy& t) -> Answer { return std::vector{t.through("socks")}; }, std::nullopt, false,
       [](const Proxy&) { return std::vector<std::string>{"byte 0x05"}; }},
      {"a socks4a proxy", [](const Proxy& t) -> Answer { return std::vector{t.through("socks4a")}; }, std::nullopt,
       false, [](const Proxy&) { return std::vector<std::string>{"byte 0x04"}; }},
      // An https proxy is spoken to over TLS first.
      {"an https proxy", [](const Proxy& t) -> Answer { return std::vector{t.through("https")}; }, std::nullopt, false,
       [](const Proxy&) { return std::vector<std::string>{"byte 0x16"}; }},
      {"only a scheme it cannot speak", [](const Proxy& t) -> Answer { return std::vector{t.through("ftp")}; },
       std::nullopt, false, none},
      {"no answer at all", [](const Proxy&) -> Answer { return std::vector<std::string>{}; }, std::nullopt, false,
       none},
      // A configuration script that cannot be fetched or run: as "direct://".
      {"a lookup that fails", [](const Proxy&) -> Answer { return fail("the configuration script failed"); },
       "http://127.0.0.1:PROXY", true, [](const Proxy& t) { return std::vector{t.tunnel_to_remote()}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> https_proxy = c.https_proxy;
    if (https_proxy && https_proxy->ends_with(":PROXY")) *https_proxy = through("http");
    ScopedEnv environment("https_proxy", https_proxy);
    const auto before = proxy.openings().size();
    service.clear_log();
    auto resolver = std::make_shared<FixedProxies>(c.answer(*this));
    auto reply = get(remote() + "/api/v1/clients", resolver);
    EXPECT_EQ(reply.ok(), c.reaches_service) << (reply ? "" : reply.error().message);
    EXPECT_EQ(service.requests().size(), c.reaches_service ? 1u : 0u);
    EXPECT_EQ(resolver->asked(), std::vector{remote() + "/"});
    auto openings = proxy.openings();
    openings.erase(openings.begin(), openings.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(openings, c.openings(*this));
  }
}

// A configuration script sees only where a request goes, never which client
// or document it is about.
TEST_F(Proxy, TheLookupIsToldOnlySchemeHostAndPort) {
  struct Case {
    std::string url;
    std::string asked;
  };
  const std::string port = std::to_string(service.port());
  const Case cases[] = {
      {"https://service.pellcove.test:" + port + "/api/v1/clients/c-17/documents?year=2024#page",
       "https://service.pellcove.test:" + port + "/"},
      {"https://service.pellcove.test/api/v1/clients", "https://service.pellcove.test:443/"},
      {"https://clerk:secret@service.pellcove.test:" + port + "/api/v1/session",
       "https://service.pellcove.test:" + port + "/"},
      {"https://[2001:db8::7]:8443/api/v1/clients", "https://[2001:db8::7]:8443/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A scheme no request can take: nothing leaves the machine.
    auto resolver = std::make_shared<FixedProxies>(std::vector{through("ftp")});
    EXPECT_FALSE(get(c.url, resolver).ok());
    EXPECT_EQ(resolver->asked(), std::vector{c.asked});
  }
  EXPECT_TRUE(proxy.openings().empty());
}

// The password of the proxies that ask for one, and as GNOME writes it into a
// proxy's address: escaped.
const std::string kProxyPassword = "s3cr:t@/ %x";
const std::string kProxyPasswordEscaped = "s3cr%3At%40%2F%20%25x";

// What a request through a proxy that asks for a password came to: whether
// it reached the service, the scheme the proxy was last answered in, and an
// error, if any, that shows the password in neither form.
void expect_answered(const HttpResult& reply, const local_service::LocalService& service, const ConnectProxy& asking,
                     bool reaches_service, const std::string& answered_in) {
  EXPECT_EQ(reply.ok(), reaches_service) << (reply ? "" : reply.error().message);
  EXPECT_EQ(service.requests().size(), reaches_service ? 1u : 0u);
  auto answers = asking.authorizations();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back(), answered_in);
  if (!reply) {
    for (const std::string& secret : {kProxyPassword, kProxyPasswordEscaped}) {
      EXPECT_EQ(reply.error().message.find(secret), std::string::npos) << reply.error().message;
    }
  }
}

// A proxy that asks for a password gets it in the scheme it asks for, from
// the user and password of the proxy's address, whether the desktop or
// https_proxy gave it; without them, or with wrong ones, the request fails as
// an unreachable service does. The password shows in no error.
TEST_F(Proxy, AProxyThatAsksForAPasswordIsAnsweredInItsScheme) {
  using Scheme = ProxyLogin::Scheme;
  const std::string& escaped = kProxyPasswordEscaped;
  struct Case {
    const char* name;
    Scheme scheme;
    std::optional<std::string> userinfo;  // in the proxy's address
    bool from_environment;                // https_proxy rather than the desktop
    bool reaches_service;
    std::string answered_in;              // the scheme of the last try
  };
  const Case cases[] = {
      {"Basic, from the desktop", Scheme::basic, "clerk:" + escaped, false, true, "Basic"},
      {"Digest, from the desktop", Scheme::digest, "clerk:" + escaped, false, true, "Digest"},
      {"Basic, from https_proxy", Scheme::basic, "clerk:" + escaped, true, true, "Basic"},
      {"Digest, from https_proxy", Scheme::digest, "clerk:" + escaped, true, true, "Digest"},
      {"no password at all", Scheme::basic, std::nullopt, false, false, "none"},
      {"no password at all, Digest", Scheme::digest, std::nullopt, true, false, "none"},
      {"a wrong password", Scheme::basic, "clerk:wrong", false, false, "Basic"},
      {"a wrong password, Digest", Scheme::digest, "clerk:wrong", true, false, "Digest"},
      {"a wrong user", Scheme::digest, "typist:" + escaped, false, false, "Digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_log();
    ConnectProxy asking(static_cast<std::uint16_t>(service.port()), ProxyLogin{c.scheme, "clerk", kProxyPassword});
    const std::string address =
        "http://" + (c.userinfo ? *c.userinfo + "@" : "") + "127.0.0.1:" + std::to_string(asking.port());
    ScopedEnv environment("https_proxy", c.from_environment ? std::optional(address) : std::nullopt);
    auto resolver =
        std::make_shared<FixedProxies>(std::vector{c.from_environment ? std::string("direct://") : address});
    expect_answered(get(remote() + "/api/v1/clients", resolver), service, asking, c.reaches_service, c.answered_in);
  }
}

TEST_F(Proxy, ARequestToThisMachineNeverTakesOne) {
  ScopedEnv environment("https_proxy", through("http"));
  auto resolver = std::make_shared<FixedProxies>(std::vector{through("http")});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto reply = get("https://" + host + ":" + std::to_string(service.port()) + "/api/v1/clients", resolver);
    EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().message);
  }
  EXPECT_TRUE(resolver->asked().empty());
  EXPECT_TRUE(proxy.openings().empty());
}

TEST_F(Proxy, TheServicesCertificateIsCheckedThroughTheTunnel) {
  // The same tunnel, but the program trusts only the built-in roots.
  auto transport = make_curl_transport(
      {.timeout = std::chrono::seconds(30), .proxies = std::make_shared<FixedProxies>(std::vector{through("http")})});
  HttpRequest request;
  request.method = "GET";
  request.url = remote() + "/api/v1/clients";
  auto reply = transport->send(request);
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(proxy.openings(), std::vector{tunnel_to_remote()});
  EXPECT_TRUE(service.requests().empty());
}

// The real resolver of the desktop: GNOME's proxy setting, changed while the
// program runs. The settings live in memory here, and the main loop that
// carries their changes runs as the program's window loop would.
class DesktopProxy : public ::testing::Test {
 public:
  DesktopProxy() {
    // One process may run several of these tests: each starts from GNOME's
    // defaults ("none").
    for (const char* key : {"mode", "autoconfig-url"}) g_settings_reset(settings, key);
    for (const char* key : {"host", "port", "use-authentication", "authentication-user", "authentication-password"}) {
      g_settings_reset(http, key);
    }
    for (const char* key : {"host", "port"}) g_settings_reset(https, key);
  }

  ~DesktopProxy() override {
    transport.reset();
    g_object_unref(https);
    g_object_unref(http);
    g_object_unref(settings);
    g_main_loop_quit(loop);
    main_loop.join();
    g_main_loop_unref(loop);
  }

  // Returns once the main loop has handled all that was queued on it before:
  // the resolver's notice of a setting just changed among it.
  void settle() {
    using Flag = std::shared_ptr<std::atomic<bool>>;
    auto handled = std::make_shared<std::atomic<bool>>(false);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer flag) -> gboolean {
          (*static_cast<Flag*>(flag))->store(true);
          return G_SOURCE_REMOVE;
        },
        new Flag(handled), [](gpointer flag) { delete static_cast<Flag*>(flag); });
    ASSERT_TRUE(eventually([&] { return handled->load(); }));
  }

  HttpResult send(const std::string& url) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    return transport->send(request);
  }

  std::uint16_t service_port() const { return static_cast<std::uint16_t>(service.port()); }
  std::string remote() const {
    return "https://service.pellcove.test:" + std::to_string(service.port()) + "/api/v1/clients";
  }

  ScopedEnv backend{"GSETTINGS_BACKEND", "memory"};
  ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "GNOME"};
  TempDir dir;
  TestCertificates certificates = make_test_certificates(dir.path());
  local_service::LocalService service{{.tls_certificate_file = certificates.server_certificate.string(),
                                       .tls_key_file = certificates.server_key.string()}};
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread main_loop{[this] { g_main_loop_run(loop); }};
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_get_child(settings, "http");
  GSettings* https = g_settings_get_child(settings, "https");
  // The program's own transport, as it is made, but for the test's roots.
  std::shared_ptr<HttpTransport> make_transport() const {
    return make_curl_transport(
        {.timeout = std::chrono::seconds(30), .ca_roots = read_text(certificates.ca_certificate)});
  }
  std::shared_ptr<HttpTransport> transport = make_transport();
};

// The CONNECTs a proxy has taken so far.
std::size_t tunnels(const ConnectProxy& proxy) {
  auto openings = proxy.openings();
  return static_cast<std::size_t>(
      std::count_if(openings.begin(), openings.end(), [](const std::string& line) { return line.starts_with("CONNECT "); }));
}

TEST_F(DesktopProxy, FollowsGnomesSettingAndItsChanges) {
  ScopedEnv no_environment_proxy("https_proxy", std::nullopt);
  ConnectProxy first{service_port()};
  ConnectProxy second{service_port()};
  g_settings_set_string(settings, "mode", "manual");
  g_settings_set_string(https, "host", "127.0.0.1");
  g_settings_set_int(https, "port", first.port());
  settle();

  auto reply = send(remote());
  EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().message);
  EXPECT_EQ(first.openings().size(), 1u);

  // A change of the setting shows at a later request, with no restart.
  g_settings_set_int(https, "port", second.port());
  const std::string moved = "http://127.0.0.1:" + std::to_string(second.port());
  const auto resolver = make_desktop_proxy_resolver();
  EXPECT_TRUE(eventually([&] {
    auto answer = resolver->lookup(remote());
    return answer && *answer == std::vector{moved};
  }));
  reply = send(remote());
  EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().message);
  EXPECT_EQ(first.openings().size(), 1u);
  EXPECT_EQ(second.openings().size(), 1u);

  // Loopback stays off the proxy whatever the setting says.
  EXPECT_TRUE(send("https://127.0.0.1:" + std::to_string(service.port()) + "/api/v1/clients").ok());
  EXPECT_EQ(second.openings().size(), 1u);
}

// A port of this machine that refuses every connection for as long as it
// lives: bound, so nothing else takes it, and never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot bind on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// GNOME's "Automatic" mode: the office's configuration script, fetched from
// its server and run by libproxy's script runner behind GIO (a separate
// process on the session bus). A script that cannot be fetched or run means
// a direct connection, which leaves the choice to https_proxy.
TEST_F(DesktopProxy, TheAutomaticSettingFollowsTheOfficesScript) {
  ConnectProxy office{service_port()};  // serves the script
  ConnectProxy first{service_port()};
  ConnectProxy second{service_port()};
  // The service's name resolves nowhere: a direct connection reaches it only
  // through the environment's proxy.
  ConnectProxy environments{service_port()};
  ScopedEnv environment("https_proxy", "http://127.0.0.1:" + std::to_string(environments.port()));
  RefusingPort nothing_answers;

  const std::string origin = "https://service.pellcove.test:" + std::to_string(service.port()) + "/";
  const auto proxy = [](const ConnectProxy& p) { return "PROXY 127.0.0.1:" + std::to_string(p.port()); };
  const std::string script = "function FindProxyForURL(url, host) { ";
  struct Case {
    const char* name;
    std::optional<std::string> script;  // none: the server answers 404
    bool server_answers;
    const ConnectProxy* carrier;
  };
  const Case cases[] = {
      // The script sees the request's scheme, host and port, and nothing else.
      {"names a proxy for the service's origin",
       script + "if (url == \"" + origin + "\") return \"" + proxy(second) + "\"; return \"" + proxy(first) + "\"; }",
       true, &second},
      {"names a proxy, then DIRECT", script + "return \"" + proxy(first) + "; DIRECT\"; }", true, &first},
      {"answers DIRECT", script + "return \"DIRECT\"; }", true, &environments},
      {"is not on its server", std::nullopt, true, &environments},
      {"is on a server that refuses the connection", std::nullopt, false, &environments},
      {"does not parse", script + "return \"" + proxy(first) + "\";", true, &environments},
      {"throws", script + "throw new Error(\"no proxy today\"); }", true, &environments},
  };
  g_settings_set_string(settings, "mode", "auto");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A name of its own each time: the script runner keeps each script it
    // fetched for as long as the session lasts, by its address.
    const std::string path = "/" + random_hex(16) + ".pac";
    if (c.script) office.serve(path, *c.script);
    const auto server = c.server_answers ? office.port() : nothing_answers.port();
    g_settings_set_string(settings, "autoconfig-url", ("http://127.0.0.1:" + std::to_string(server) + path).c_str());
    settle();
    const std::size_t before[] = {tunnels(first), tunnels(second), tunnels(environments)};
    service.clear_log();
    // No tunnel of an earlier row is reused: each row's opens anew.
    transport = make_transport();
    auto reply = send(remote());
    EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().message);
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(tunnels(first) - before[0], c.carrier == &first ? 1u : 0u);
    EXPECT_EQ(tunnels(second) - before[1], c.carrier == &second ? 1u : 0u);
    EXPECT_EQ(tunnels(environments) - before[2], c.carrier == &environments ? 1u : 0u);
  }
  EXPECT_EQ(tunnels(office), 0u);
}

// GNOME's proxy with "use authentication": its user and password are given
// to the HTTP proxy they were set for, in whichever scheme it asks. With the
// HTTPS field set, GNOME names that proxy without them, and the program gives
// no password it was not handed.
TEST_F(DesktopProxy, TheHttpProxysPasswordIsGivenToIt) {
  ScopedEnv no_environment_proxy("https_proxy", std::nullopt);
  using Scheme = ProxyLogin::Scheme;
  struct Case {
    const char* name;
    Scheme scheme;
    bool https_field;  // names the same proxy
    bool reaches_service;
    std::string answered_in;  // the scheme of the last try
  };
  const Case cases[] = {
      {"Basic, the HTTPS field empty", Scheme::basic, false, true, "Basic"},
      {"Digest, the HTTPS field empty", Scheme::digest, false, true, "Digest"},
      {"the HTTPS field naming the same proxy", Scheme::basic, true, false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_log();
    ConnectProxy asking(service_port(), ProxyLogin{c.scheme, "clerk", kProxyPassword});
    g_settings_set_string(settings, "mode", "manual");
    g_settings_set_string(http, "host", "127.0.0.1");
    g_settings_set_int(http, "port", asking.port());
    g_settings_set_boolean(http, "use-authentication", TRUE);
    g_settings_set_string(http, "authentication-user", "clerk");
    g_settings_set_string(http, "authentication-password", kProxyPassword.c_str());
    g_settings_set_string(https, "host", c.https_field ? "127.0.0.1" : "");
    g_settings_set_int(https, "port", asking.port());
    settle();
    expect_answered(send(remote()), service, asking, c.reaches_service, c.answered_in);
  }
}

}  // namespace
}  // namespace pellcove::test
