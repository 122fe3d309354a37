// The whole road over real https: a loopback server with a certificate from a
// test authority serves the manifest and the package; the task installs the
// newer version into a temporary versions tree and restarts into it.
#include <gtest/gtest.h>

#include "local_service.hpp"
#include "platform/linux/curl_transport.hpp"
#include "support/test_ca.hpp"
#include "update_fixtures.hpp"

namespace pellcove::test {
namespace {

// The package path stays fixed whatever version publish is given; only the served bytes and the
// manifest's version change.
constexpr const char* kManifestPath = "/desktop/latest.json";
constexpr const char* kPackagePath = "/packages/pellcove-desktop-0.4.0-linux-x86_64.tar.gz";

class UpdateRoad : public ::testing::Test {
 protected:
  // The signature is made over the exact bytes that are then served, so a package built twice for
  // signing and serving could fail to verify.
  void publish(const std::string& version) {
    const std::string package = program_package(version);
    service.script({"GET", kManifestPath,
                    local_service::Reply::json(200, manifest_json(version, base + kPackagePath, keys.sign(package)))});
    service.script({"GET", kPackagePath, local_service::Reply::text(200, package, "application/gzip")});
  }

  // Runs the task until its first check has ended.
  void run_task(CurlOptions options, const std::string& language) {
    // The updater runs as "0.3.0" over the temporary versions tree and records its exec instead of
    // replacing the process. An ASSERT here ends only this helper, not the calling test.
    auto updater = make_updater_service(
        settings_for(tree, keys.public_key_base64(), make_curl_transport(std::move(options)), exec));
    ASSERT_TRUE(updater.ok()) << updater.error().text;
    Config settings;
    settings.language = language;
    // The sleeper allows one sleep on a fresh manual clock: the first wait passes, one check runs,
    // and the next sleep returns false, which ends update_loop.
    UpdateTask task{*updater, base + kManifestPath, notifier, std::make_shared<Locked<Config>>(settings),
                    std::make_shared<ClockSleeper>(std::make_shared<ManualClock>(), 1)};
    update_loop(task);
  }

  std::size_t package_requests() const { return service.requests_to("GET", kPackagePath).size(); }

  TempDir dir;
  // Members are built in declaration order, which this order relies on. The certificates need dir,
  // the service needs the certificate files, and base needs the service's port.
  TestCertificates certificates = make_test_certificates(dir.path());
  local_service::LocalService service{{.tls_certificate_file = certificates.server_certificate.string(),
                                       .tls_key_file = certificates.server_key.string()}};
  std::string base = "https://localhost:" + std::to_string(service.port());
  CurlOptions trusting_test_ca{.ca_roots = read_text(certificates.ca_certificate)};
  // Only following_redirects sets max_redirects; trusting_test_ca leaves it at the transport's
  // default.
  CurlOptions following_redirects{.ca_roots = read_text(certificates.ca_certificate), .max_redirects = 5};
  MinisignKeys keys;
  VersionsTree tree;
  ExecRecorder exec;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

TEST_F(UpdateRoad, InstallsTheNewerVersionAndRestartsIntoIt) {
  publish("0.4.0");
  run_task(trusting_test_ca, "fr");
  EXPECT_EQ(tree.current(), "0.4.0");
  // The old version folder is kept next to the new one, and current is re-pointed.
  EXPECT_EQ(tree.names(), (std::vector<std::string>{"0.3.0", "0.4.0", "current"}));
  ASSERT_EQ(notifier->notifications().size(), 1u);
  EXPECT_EQ(notifier->notifications()[0].title, "Mise à jour de Pellcove Desktop");
  EXPECT_EQ(notifier->notifications()[0].body, "Installation de la version 0.4.0\u2026");
  ASSERT_EQ(exec.calls().size(), 1u);
  // The restart goes through the current link, not the new version's folder, and keeps the running
  // program's arguments.
  EXPECT_EQ(exec.calls()[0].program, tree.root() / "current/bin/pellcove-desktop");
  EXPECT_EQ(exec.calls()[0].arguments.at(1), "--flag");
}

TEST_F(UpdateRoad, EqualOrOlderVersionChangesNothing) {
  // The scripts are cleared before each publish, so each round sees only its own manifest. An
  // equal version and an older one must both stop after the manifest.
  for (const std::string version : {"0.3.0", "0.2.0"}) {
    service.clear_scripts();
    publish(version);
    run_task(trusting_test_ca, "en");
  }
  EXPECT_EQ(service.requests_to("GET", kManifestPath).size(), 2u);
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_EQ(tree.names(), (std::vector<std::string>{"0.3.0", "current"}));
  EXPECT_TRUE(notifier->notifications().empty());
  EXPECT_TRUE(exec.calls().empty());
}

TEST_F(UpdateRoad, HostTheTransportDoesNotTrustIsNeverUsed) {
  publish("0.4.0");
  // Empty options carry no test CA roots, so the handshake with the test certificate fails and the
  // server records no request at all.
  run_task({}, "en");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(tree.current(), "0.3.0");
  EXPECT_TRUE(notifier->notifications().empty());
}

TEST_F(UpdateRoad, RedirectToHttpsIsFollowed) {
  const std::string package = program_package("0.4.0");
  // Both the manifest and the package are redirected within https, one with a 302 and one with a
  // 307.
  service.script({"GET", kManifestPath, local_service::Reply::redirect(302, base + "/mirror/latest.json")});
  service.script({"GET", "/mirror/latest.json",
                  local_service::Reply::json(200, manifest_json("0.4.0", base + kPackagePath, keys.sign(package)))});
  service.script({"GET", kPackagePath, local_service::Reply::redirect(307, base + "/mirror/package.tar.gz")});
  service.script({"GET", "/mirror/package.tar.gz", local_service::Reply::text(200, package, "application/gzip")});
  run_task(following_redirects, "en");
  EXPECT_EQ(tree.current(), "0.4.0");
  EXPECT_EQ(service.requests_to("GET", "/mirror/package.tar.gz").size(), 1u);
}

TEST_F(UpdateRoad, RedirectToPlainHttpIsRefused) {
  const std::string package = program_package("0.4.0");
  service.script({"GET", kManifestPath,
                  local_service::Reply::json(200, manifest_json("0.4.0", base + kPackagePath, keys.sign(package)))});
  // The same package over plain http on this machine, which the transport
  // would otherwise accept.
  local_service::LocalService plain;
  plain.script({"GET", "/p", local_service::Reply::text(200, package, "application/gzip")});
  // The redirect leaves https for the plain server; the plain server's empty request log shows it
  // was never contacted.
  service.script({"GET", kPackagePath, local_service::Reply::redirect(302, plain.server_url() + "/p")});
  run_task(following_redirects, "en");
  EXPECT_EQ(tree.current(), "0.3.0");
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(notifier->notifications().empty());
}

}  // namespace
}  // namespace pellcove::test
