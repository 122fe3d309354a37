#include <gtest/gtest.h>

#include "support/doubles.hpp"
#include "watcher/digest.hpp"

namespace pellcove {
namespace {

TEST(Digest, IsLowerCaseHexSha256OfTheWholeContent) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  test::TempDir dir;
  std::string big(3 * (1 << 20) + 17, '\0');  // several read chunks and a ragged end
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  const auto path = dir.write("big.pdf", big);
  EXPECT_EQ(digest_file(path), sha256_hex(big));
  const auto content = read_and_digest(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->bytes, big);
  EXPECT_EQ(content->digest, sha256_hex(big));

  EXPECT_FALSE(digest_file(dir.path() / "missing.pdf"));
  EXPECT_FALSE(read_and_digest(dir.path() / "missing.pdf"));
  EXPECT_FALSE(digest_file(dir.path())) << "a folder has no content";
}

}  // namespace
}  // namespace pellcove
