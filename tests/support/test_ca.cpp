/*
 * Builds a fresh certificate authority and a server certificate it signs, both on new P-256 keys,
 * and writes the CA certificate, the server certificate and the server's private key to three PEM
 * files in dir. make_certificate creates one signed certificate: self-signed when no issuer is
 * given, otherwise named after and signed by the issuer. write_pem writes whichever of a
 * certificate and a key it is given. Keys and certificates are freed once written, so only the
 * files remain.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace pellcove::test {
namespace {

X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                       std::initializer_list<std::pair<int, const char*>> extensions) {
  X509* cert = X509_new();
  // Version field 2 is X.509 v3, which the extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago to one day ahead, so small clock differences between machines do not
  // reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // With no issuer the context's issuer is the certificate itself; for the server it is the CA, so
  // "keyid" copies the CA's subject key identifier into the server's authority key identifier.
  X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signed with the issuer's key, or with the certificate's own key when self-signed.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) throw std::runtime_error("cannot write " + path.string());
  if (cert) PEM_write_X509(out, cert);
  if (key) PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = make_certificate(ca_key, "Pellcove Test CA", nullptr, nullptr, 1,
                              {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}});
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* server = make_certificate(server_key, "localhost", ca, ca_key, 2,
                                  {{NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_subject_alt_name, "DNS:localhost,DNS:service.pellcove.test,IP:127.0.0.1"},
                                   {NID_ext_key_usage, "serverAuth"},
                                   {NID_authority_key_identifier, "keyid"}});
  TestCertificates files{dir / "test-ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(files.ca_certificate, ca, nullptr);
  write_pem(files.server_certificate, server, nullptr);
  write_pem(files.server_key, nullptr, server_key);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return files;
}

}  // namespace pellcove::test
