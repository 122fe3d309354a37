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
  const auto whole = digest_file(dir.write("big.pdf", big));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->hex, sha256_hex(big));
  EXPECT_EQ(whole->bytes, big.size());

  EXPECT_FALSE(digest_file(dir.path() / "missing.pdf"));
  EXPECT_FALSE(digest_file(dir.path())) << "a folder has no content";
}

// A scan swapped for a named pipe (or a link re-pointed at one) after the
// listing must not hold the scanner waiting for a writer.
TEST(Digest, NeverWaitsOnANamedPipe) {
  test::TempDir dir;
  test::NamedPipe pipe(dir.path() / "scan.pdf");
  std::filesystem::create_symlink(dir.path() / "scan.pdf", dir.path() / "link.pdf");
  EXPECT_FALSE(digest_file(dir.path() / "scan.pdf"));
  EXPECT_FALSE(digest_file(dir.path() / "link.pdf"));
  EXPECT_FALSE(pipe.released_a_reader()) << "the open waited for a writer";
}

}  // namespace
}  // namespace pellcove
