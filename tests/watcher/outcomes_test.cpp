#include <gtest/gtest.h>

#include <thread>

#include "app/outcomes.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

// One row of the table: the entry's outcome and code, the language put in the settings, and the
// title, body and JSON payload expected back.
struct TextCase {
  const char* outcome;
  std::optional<std::string> code;
  // Unset, "" and "FR" all give English in the table, so only lowercase "fr" picks French.
  const char* language;  // nullptr: unset
  const char* title;
  const char* body;
  const char* event;  // the activity event's payload
};

class OutcomeCallbacksTest : public testing::Test {
 protected:
  test::TempDir dir_;
  std::shared_ptr<test::MemoryCredentialStore> store_ =
      std::make_shared<test::MemoryCredentialStore>();
  // Built from dir_ and store_, so both must stay declared above it: members are initialized in
  // declaration order.
  std::shared_ptr<AppState> state_ = test::make_state(dir_.path(), {}, store_);
  std::shared_ptr<test::RecordingAppHandle> app_ = std::make_shared<test::RecordingAppHandle>();
  std::shared_ptr<test::RecordingNotifier> notifier_ = std::make_shared<test::RecordingNotifier>();
  OutcomeCallbacks callbacks_ = make_outcome_callbacks(state_, app_, notifier_);
};

TEST_F(OutcomeCallbacksTest, NotifiesInTheSettingsLanguageAndEmitsTheEntry) {
  const TextCase cases[] = {
      {"sent", std::nullopt, "fr", "Envoyé à Pellcove", "scan.pdf → Client A",
       R"({"at":"2025-03-14T10:00:00+00:00","file":"scan.pdf","client":"Client A","outcome":"sent","code":null})"},
      {"sent", std::nullopt, "en", "Sent to Pellcove", "scan.pdf → Client A",
       R"({"at":"2025-03-14T10:00:00+00:00","file":"scan.pdf","client":"Client A","outcome":"sent","code":null})"},
      {"failed", "network", nullptr, "Couldn't send a file",
       "scan.pdf (network). Pellcove Desktop will try again.",
       R"({"at":"2025-03-14T10:00:00+00:00","file":"scan.pdf","client":"Client A","outcome":"failed","code":"network"})"},
      {"failed", std::nullopt, "FR", "Couldn't send a file",
       "scan.pdf (). Pellcove Desktop will try again.",
       R"({"at":"2025-03-14T10:00:00+00:00","file":"scan.pdf","client":"Client A","outcome":"failed","code":null})"},
      {"failed", "http_error", "fr", "Envoi impossible",
       "scan.pdf (http_error). Pellcove Desktop réessaiera.",
       R"({"at":"2025-03-14T10:00:00+00:00","file":"scan.pdf","client":"Client A","outcome":"failed","code":"http_error"})"},
      {"signed_out", "invalid_token", "", "Pellcove Desktop is disconnected",
       "Connect it again with a new code from Your account.",
       R"({"at":"2025-03-14T10:00:00+00:00","file":"scan.pdf","client":"Client A","outcome":"signed_out","code":"invalid_token"})"},
      {"signed_out", "invalid_token", "fr", "Pellcove Desktop est déconnecté",
       "Reconnectez-le avec un nouveau code depuis Votre compte.",
       R"({"at":"2025-03-14T10:00:00+00:00","file":"scan.pdf","client":"Client A","outcome":"signed_out","code":"invalid_token"})"},
  };
  // The settings outlive each row, so every row sets its own language, including unsetting it.
  for (const auto& c : cases) {
    state_->config->with([&](Config& config) {
      config.language = c.language ? std::optional<std::string>(c.language) : std::nullopt;
    });
    // A missing code shows as "()" in the body and as null in the payload.
    const ActivityEntry entry{"2025-03-14T10:00:00+00:00", "scan.pdf", "Client A", c.outcome, c.code};
    callbacks_.notify_outcome(entry);
    // Notifications and events pile up across rows, so each check reads the latest one.
    ASSERT_FALSE(notifier_->notifications().empty());
    EXPECT_EQ(notifier_->notifications().back().title, c.title);
    EXPECT_EQ(notifier_->notifications().back().body, c.body);
    EXPECT_EQ(app_->events().back().name, "pellcove://event");
    EXPECT_EQ(app_->events().back().payload, c.event);
  }
}

TEST_F(OutcomeCallbacksTest, BusySettingsGiveEnglishWithoutWaiting) {
  state_->config->with([&](Config& config) {
    config.language = "fr";
    // The notifying thread is joined while this thread still holds the settings lock. If
    // notify_outcome waited for that lock, the join would never return, so the English title shows
    // it falls back instead.
    std::thread([&] {
      callbacks_.notify_outcome({"t", "scan.pdf", "Client A", "sent", std::nullopt});
    }).join();
  });
  ASSERT_EQ(notifier_->notifications().size(), 1u);
  EXPECT_EQ(notifier_->notifications()[0].title, "Sent to Pellcove");
}

TEST_F(OutcomeCallbacksTest, SignOutForgetsOnlyTheRefusedToken) {
  store_->set_token("refused");
  callbacks_.on_signed_out("refused");
  EXPECT_FALSE(store_->token());

  // A token stored after the refusal differs from the refused one, so it is kept.
  store_->set_token("paired again meanwhile");
  callbacks_.on_signed_out("refused");
  EXPECT_EQ(store_->token(), "paired again meanwhile");

  // A store that cannot be read (slow, broken) cannot show a new pairing.
  store_->set_token("refused");
  store_->fail_reads = true;
  callbacks_.on_signed_out("refused");
  store_->fail_reads = false;
  // With reads failing, the refused token is still removed.
  EXPECT_FALSE(store_->token());

  // A keyring locked since keeps its token, whichever it is.
  store_->set_token("refused");
  store_->locked = true;
  callbacks_.on_signed_out("refused");
  store_->locked = false;
  EXPECT_EQ(store_->token(), "refused");

  // Each of the four calls emits one change event with no payload, even when the token stays, and
  // none of them notifies.
  const auto events = app_->events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "pellcove://changed");
    EXPECT_FALSE(event.payload);
  }
  EXPECT_TRUE(notifier_->notifications().empty());
}

}  // namespace
}  // namespace pellcove
