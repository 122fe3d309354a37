// What a launch's arguments ask for: print and exit, refuse, or run.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/launch.hpp"
#include "support/param_name.hpp"

namespace pellcove {
namespace {

using Kind = LaunchRequest::Kind;

// One launch: its arguments and the request kind expected; option is the argument quoted back,
// empty for every kind except unknown_option.
struct LaunchCase {
  std::string label;
  std::vector<std::string> arguments;
  Kind kind;
  std::string option = {};
};

class Launch : public testing::TestWithParam<LaunchCase> {};

// Extra options this build accepts; passed as the second argument of launch_request, they make
// --automation a plain run.
constexpr std::string_view kWebDriverBuild[] = {"--automation"};

TEST_P(Launch, FirstDecidingArgumentWins) {
  const auto& param = GetParam();
  const auto request = launch_request(param.arguments, kWebDriverBuild);
  EXPECT_EQ(request.kind, param.kind);
  EXPECT_EQ(request.option, param.option);
}

// Scanning stops at the first deciding argument: help before an unknown option gives help, an
// unknown option before --version is reported, and nothing after "--" is read as an option.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Launch,
    testing::Values(
        LaunchCase{"none", {}, Kind::run},
        LaunchCase{"help", {"--help"}, Kind::help},
        LaunchCase{"short help", {"-h"}, Kind::help},
        LaunchCase{"version", {"--version"}, Kind::version},
        LaunchCase{"unknown long option", {"--bogus-flag"}, Kind::unknown_option, "--bogus-flag"},
        LaunchCase{"unknown short option", {"-x"}, Kind::unknown_option, "-x"},
        LaunchCase{"option with a value", {"--version=2"}, Kind::unknown_option, "--version=2"},
        LaunchCase{"help before an unknown option", {"--help", "--bogus"}, Kind::help},
        LaunchCase{"unknown option before version", {"--bogus", "--version"}, Kind::unknown_option, "--bogus"},
        LaunchCase{"this build's own option", {"--automation"}, Kind::run},
        LaunchCase{"arguments that are not options", {"report.pdf", "-"}, Kind::run},
        LaunchCase{"after the end of the options", {"--", "--bogus"}, Kind::run}),
    test::LabelName{});

// Without the extra option list, the same --automation is reported as unknown.
TEST(Launch, AnOptionOfAnotherBuildIsUnknown) {
  const std::vector<std::string> arguments{"--automation"};
  EXPECT_EQ(launch_request(arguments).kind, Kind::unknown_option);
}

TEST(Launch, UnknownOptionNamesItAndTheUsage) {
  const auto text = unknown_option_text("--bogus-flag");
  // rfind at position 0 checks that the text begins with the program name and the option; the full
  // help text must follow somewhere.
  EXPECT_EQ(text.rfind("pellcove-desktop: unknown option --bogus-flag\n", 0), 0u) << text;
  EXPECT_NE(text.find(help_text()), std::string::npos);
}

}  // namespace
}  // namespace pellcove
