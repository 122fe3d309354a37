// The check of a finished install tree, on trees made on disk as no tar
// entry could describe them directly: the same link reached under two names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "support/doubles.hpp"
#include "support/param_name.hpp"
#include "updates/package.hpp"

namespace pellcove::test {
namespace {
namespace fs = std::filesystem;

struct TreeCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> links;  // name, text
  std::vector<std::pair<std::string, std::string>> hard_links;  // name, existing name
  std::string refusal;  // empty: accepted
};

class PackageTree : public ::testing::TestWithParam<TreeCase> {};

// Each case builds the tree, then the symlinks in listed order, then the hard links. The hard
// links come last because each one needs its existing name in place first.
TEST_P(PackageTree, EveryLinkIsFollowedToItsEnd) {
  TempDir dir;
  const fs::path top = dir.path() / "tree";
  dir.write("tree/bin/pellcove-desktop", "program");
  fs::create_directories(top / "share/deep/er");
  for (const auto& [name, text] : GetParam().links) fs::create_symlink(text, top / name);
  // On Linux, linkat with flags 0 does not follow a symlink, so the new name is a second name for
  // the link itself, with the same text.
  for (const auto& [name, existing] : GetParam().hard_links)
    ASSERT_EQ(::linkat(AT_FDCWD, (top / existing).c_str(), AT_FDCWD, (top / name).c_str(), 0), 0) << name;

  const auto checked = check_package_tree(top);
  if (GetParam().refusal.empty()) {
    EXPECT_TRUE(checked.ok()) << checked.error().text;
  } else {
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().text.find(GetParam().refusal), std::string::npos) << checked.error().text;
  }
}

// In hard_link_moves_a_link_up, the link's text ../../../etc/passwd read from share/deep/er climbs
// three levels to the top and stays inside. The same text read from the top's passwd name climbs
// out. In out_through_a_link_to_the_top, b resolves to the top first, so b/.. leaves the tree even
// though b/.. read lexically would be the top itself.
INSTANTIATE_TEST_SUITE_P(
    Trees, PackageTree,
    ::testing::Values(
        TreeCase{"chain_that_stays_inside", {{"share/up", ".."}, {"share/deep/er/program", "../../up/bin/pellcove-desktop"}}, {}, ""},
        TreeCase{"dangling_but_inside", {{"share/later", "deep/not-yet-there"}}, {}, ""},
        TreeCase{"hard_link_moves_a_link_up",
                 {{"share/deep/er/passwd", "../../../etc/passwd"}}, {{"passwd", "share/deep/er/passwd"}}, "leads out"},
        TreeCase{"out_through_a_link_to_the_top", {{"b", "."}, {"a", "b/../not-yet-there"}}, {}, "leads out"},
        TreeCase{"absolute", {{"share/etc", "/etc"}}, {}, "leads out"},
        TreeCase{"loop", {{"share/a", "b"}, {"share/b", "a"}}, {}, "cannot be resolved"}),
    LabelName{});

}  // namespace
}  // namespace pellcove::test
