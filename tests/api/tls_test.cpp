// Certificates are verified on every https request: an untrusted certificate
// and a certificate for another name both end the request.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "service_fixture.hpp"
#include "support/scoped_env.hpp"

namespace pellcove::test {
namespace {

// A self-signed certificate for "localhost" only, written as PEM files.
struct Certificate {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// The key is an EC P-256 pair, and version 2 means an X.509 v3 certificate, valid from an hour ago
// for a day. Subject and issuer are the same name, so the certificate signs itself, and CA:TRUE
// lets it act as its own root when given as ca_roots.
Certificate make_localhost_certificate(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    // X509_add_ext keeps its own copy, so the built extension is freed here.
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, key, EVP_sha256());

  Certificate files{dir / "localhost.pem", dir / "localhost.key"};
  FILE* out = std::fopen(files.certificate.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(files.key.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

class Tls : public ::testing::Test {
 protected:
  // Runs one session exchange with a fresh client and returns std::nullopt on success, otherwise
  // the error code.
  std::optional<std::string> exchange_code(const std::string& server, CurlOptions options) {
    ApiClient client(server, make_curl_transport(options), std::make_shared<ManualClock>());
    auto token = access_token(client, "device");
    if (token.ok()) return std::nullopt;
    return error_code(token.error());
  }

  TempDir dir;
  Certificate files = make_localhost_certificate(dir.path());
  local_service::LocalService service{
      {.tls_certificate_file = files.certificate.string(), .tls_key_file = files.key.string()}};
  // The same server is reached by name and by address, and only the name matches the certificate.
  std::string localhost = "https://localhost:" + std::to_string(service.port());
  std::string by_address = "https://127.0.0.1:" + std::to_string(service.port());
};

TEST_F(Tls, CertificateTheSystemDoesNotTrustIsRefused) {
  service.add_device_token("device");
  // With default options the self-signed certificate is not trusted, so the handshake fails before
  // any request and the service logs none.
  EXPECT_EQ(exchange_code(localhost, {}), "network");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Tls, TrustedCertificateForAnotherNameIsRefused) {
  service.add_device_token("device");
  CurlOptions trusting{.ca_roots = read_text(files.certificate)};
  // Trusting the certificate as a root lets the name succeed while the address still fails,
  // leaving exactly one logged request.
  EXPECT_EQ(exchange_code(localhost, trusting), std::nullopt);
  EXPECT_EQ(exchange_code(by_address, trusting), "network");
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(Tls, TheRootsAreTheBundleBuiltInAndNotTheMachinesStore) {
  service.add_device_token("device");
  // The program carries the bundle it was built with, byte for byte.
  const auto roots = CurlOptions{}.ca_roots;
  // The default roots equal the bundle file named at build time, byte for byte, and hold at least
  // one PEM certificate.
  EXPECT_EQ(roots, read_text(PELLCOVE_CA_BUNDLE_FILE));
  EXPECT_NE(roots.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  // A root in the store OpenSSL would read at run time is not trusted.
  ScopedEnv store("SSL_CERT_FILE", files.certificate.string());
  EXPECT_EQ(exchange_code(localhost, {}), "network");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace pellcove::test
