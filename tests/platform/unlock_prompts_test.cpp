// When the desktop's unlock prompt may be shown: one at a time, and once the
// user dismissed one, only on the user's own act.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/credential_store.hpp"

namespace pellcove {
namespace {

// One step: an ask, or the end of the prompt being shown.
struct Step {
  enum Kind { ask, unlocked, dismissed } kind;
  UnlockAsk why = UnlockAsk::on_its_own;
  bool shows = false;  // for an ask: whether a prompt starts
};

Step ask(UnlockAsk why, bool shows) { return {Step::ask, why, shows}; }
constexpr Step kUnlocked{Step::unlocked};
constexpr Step kDismissed{Step::dismissed};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

class UnlockPromptsTest : public ::testing::TestWithParam<Case> {};

TEST_P(UnlockPromptsTest, ShowsAPromptOnlyWhenItMay) {
  UnlockPrompts prompts;
  int index = 0;
  for (const auto& step : GetParam().steps) {
    if (step.kind == Step::ask) {
      EXPECT_EQ(prompts.start(step.why), step.shows) << "step " << index;
    } else {
      prompts.finish(step.kind == Step::unlocked);
    }
    ++index;
  }
}

constexpr auto kOwn = UnlockAsk::on_its_own;
constexpr auto kUser = UnlockAsk::by_user;
constexpr auto kPair = UnlockAsk::to_pair;

INSTANTIATE_TEST_SUITE_P(
    Cases, UnlockPromptsTest,
    ::testing::Values(
        Case{"FirstAskOfAnyKindShows", {ask(kOwn, true)}},
        Case{"NoSecondPromptWhileOneShows",
             {ask(kOwn, true), ask(kOwn, false), ask(kUser, false), ask(kPair, false)}},
        Case{"DismissedHoldsBackTheProgramsOwnAsks",
             {ask(kOwn, true), kDismissed, ask(kOwn, false), ask(kOwn, false)}},
        Case{"DismissedThenTheWindowIsShown", {ask(kOwn, true), kDismissed, ask(kUser, true)}},
        Case{"DismissedThenConnectIsPressed", {ask(kUser, true), kDismissed, ask(kPair, true)}},
        Case{"DismissedTwiceStillWaitsForTheUser",
             {ask(kOwn, true), kDismissed, ask(kUser, true), kDismissed, ask(kOwn, false), ask(kUser, true)}},
        Case{"AnUnlockLetsTheProgramAskAgainWhenLockedAnew",
             {ask(kOwn, true), kDismissed, ask(kUser, true), kUnlocked, ask(kOwn, true)}}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace pellcove
