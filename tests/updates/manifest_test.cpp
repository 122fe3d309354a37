// Reading the release manifest and ordering versions.
#include <gtest/gtest.h>

#include "updates/manifest.hpp"
#include "updates/semver.hpp"

namespace pellcove::test {
namespace {

// Exercises pre-release rules: a shorter identifier list ranks lower, numeric identifiers compare
// as numbers (beta.2 below beta.11) and below alphanumeric ones, and a release ranks above its
// pre-releases.
TEST(SemVer, OrdersByPrecedence) {
  // Each version is lower than the next.
  const std::vector<std::string> ascending = {
      "0.3.0-alpha", "0.3.0-alpha.1", "0.3.0-alpha.beta", "0.3.0-beta.2", "0.3.0-beta.11",
      "0.3.0-rc.1",  "0.3.0",         "0.3.1",            "0.10.0",       "1.0.0",
      "10.0.0",      "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1])) << ascending[i];
  }
  // Build metadata after + plays no part in comparison.
  EXPECT_EQ(*parse_semver("0.4.0+build.5"), *parse_semver("0.4.0"));
}

TEST(SemVer, RefusesWhatIsNotAVersion) {
  // Refused: missing parts, a prefix, a fourth part, leading zeros in numbers and numeric
  // pre-release identifiers, empty identifiers, non-ASCII, stray characters, overflow and leading
  // space.
  for (const std::string text : {"", "0.4", "v0.4.0", "0.4.0.1", "01.4.0", "0.4.0-", "0.4.0-01", "0.4.0-a..b",
                                 "0.4.0+", "0.4.0-ü", "0.4.0/..", "18446744073709551616.0.0", " 0.4.0"}) {
    EXPECT_FALSE(parse_semver(text)) << text;
  }
}

TEST(ReleaseManifest, ReadsTheDocumentedShape) {
  // Unknown platforms and extra fields inside a platform are accepted, and absent notes leave the
  // field empty.
  auto manifest = parse_release_manifest(
      R"({"version":"0.4.0","pub_date":"2026-12-01T12:00:00Z","platforms":{"linux-x86_64":)"
      R"({"url":"https://h/p.tar.gz","signature":"s"},"windows-x86_64":{"url":"u","signature":"t","with":1}}})");
  ASSERT_TRUE(manifest.ok()) << manifest.error().text;
  EXPECT_EQ(manifest->version, "0.4.0");
  EXPECT_FALSE(manifest->notes);
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://h/p.tar.gz");
  EXPECT_EQ(manifest->platforms.size(), 2u);
}

TEST(ReleaseManifest, RefusesMalformedManifests) {
  // Refused: no platforms, a duplicated key, a non-string version, a platform without a signature,
  // platforms as an array, bytes before the object and text after it.
  for (const std::string text : {
           R"({"version":"0.4.0"})",
           R"({"version":"0.4.0","version":"9.0.0","platforms":{}})",
           R"({"version":4,"platforms":{}})",
           R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
           R"({"version":"0.4.0","platforms":[]})",
           "\xEF\xBB\xBF{\"version\":\"0.4.0\",\"platforms\":{}}",
           R"({"version":"0.4.0","platforms":{}} trailing)",
       }) {
    EXPECT_FALSE(parse_release_manifest(text).ok()) << text;
  }
}

}  // namespace
}  // namespace pellcove::test
