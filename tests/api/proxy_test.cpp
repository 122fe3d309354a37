// Requests that leave this machine go through the proxy the desktop names,
// only ever as a tunnel, with the service's certificate checked as without
// one; requests to this machine never do. The service here is a local one
// under a name on no network ("service.pellcove.test"): only a proxy that
// joins its tunnels to it can reach it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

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
      {"a lookup that fails", [](const Proxy&) -> Answer { return fail("the configuration script failed"); },
       std::nullopt, false, none},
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
    EXPECT_EQ(resolver->asked(), std::vector{remote() + "/api/v1/clients"});
    auto openings = proxy.openings();
    openings.erase(openings.begin(), openings.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(openings, c.openings(*this));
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
TEST(DesktopProxy, FollowsGnomesSettingAndItsChanges) {
  ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  ScopedEnv no_environment_proxy("https_proxy", std::nullopt);
  TempDir dir;
  TestCertificates certificates = make_test_certificates(dir.path());
  local_service::LocalService service{{.tls_certificate_file = certificates.server_certificate.string(),
                                       .tls_key_file = certificates.server_key.string()}};
  ConnectProxy first{static_cast<std::uint16_t>(service.port())};
  ConnectProxy second{static_cast<std::uint16_t>(service.port())};

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread main_loop([loop] { g_main_loop_run(loop); });
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  GSettings* https = g_settings_get_child(settings, "https");
  g_settings_set_string(settings, "mode", "manual");
  g_settings_set_string(https, "host", "127.0.0.1");
  g_settings_set_int(https, "port", first.port());

  const std::string url = "https://service.pellcove.test:" + std::to_string(service.port()) + "/api/v1/clients";
  // The program's own transport, as it is made, but for the test's roots.
  auto transport =
      make_curl_transport({.timeout = std::chrono::seconds(30), .ca_roots = read_text(certificates.ca_certificate)});
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  auto reply = transport->send(request);
  EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().message);
  EXPECT_EQ(first.openings().size(), 1u);

  // A change of the setting shows at a later request, with no restart.
  g_settings_set_int(https, "port", second.port());
  const std::string moved = "http://127.0.0.1:" + std::to_string(second.port());
  const auto resolver = make_desktop_proxy_resolver();
  EXPECT_TRUE(eventually([&] {
    auto answer = resolver->lookup(url);
    return answer && *answer == std::vector{moved};
  }));
  reply = transport->send(request);
  EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().message);
  EXPECT_EQ(first.openings().size(), 1u);
  EXPECT_EQ(second.openings().size(), 1u);

  // Loopback stays off the proxy whatever the setting says.
  request.url = "https://127.0.0.1:" + std::to_string(service.port()) + "/api/v1/clients";
  EXPECT_TRUE(transport->send(request).ok());
  EXPECT_EQ(second.openings().size(), 1u);

  transport.reset();
  g_object_unref(https);
  g_object_unref(settings);
  g_main_loop_quit(loop);
  main_loop.join();
  g_main_loop_unref(loop);
}

}  // namespace
}  // namespace pellcove::test
