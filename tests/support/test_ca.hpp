// A throwaway certificate authority and a server certificate it issued for
// "localhost", 127.0.0.1 and "service.pellcove.test" (a name on no network,
// reached through a test's proxy), written as PEM files. Tests hand the CA file to
// the transport they build; nothing else trusts it.
#pragma once

#include <filesystem>

namespace pellcove::test {

struct TestCertificates {
  std::filesystem::path ca_certificate;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
};

TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace pellcove::test
