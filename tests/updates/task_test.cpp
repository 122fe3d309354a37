// The update task's timing, language and order of steps, with an updater
// double and a clock that moves only when the task sleeps.
#include <gtest/gtest.h>

#include <functional>

#include "update_fixtures.hpp"
#include "updates/update_task.hpp"

namespace pellcove::test {
namespace {
using std::chrono::seconds;

// Records each step; `check_takes` moves the clock while a check runs.
class ScriptedUpdater final : public Updater {
 public:
  // A copy of the script goes into each updater built. All copies share the clock and the steps
  // vector, which must outlive every updater.
  struct Script {
    std::shared_ptr<ManualClock> clock;
    std::vector<std::string>* steps;
    seconds check_takes{0};
    bool offer = false;
    bool download_fails = false;
    bool install_fails = false;
  };
  explicit ScriptedUpdater(Script script) : s_(std::move(script)) {}

  // The clock is moved inside the check, so the task's next wait is measured from the end of the
  // check.
  Result<std::optional<UpdateOffer>> check() override {
    s_.steps->push_back("check");
    s_.clock->advance(s_.check_takes);
    if (!s_.offer) return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(UpdateOffer{"0.4.0", "https://host/p.tar.gz", "sig"});
  }
  Result<std::string> download(const UpdateOffer&) override {
    s_.steps->push_back("download");
    if (s_.download_fails) return fail("the update host answered with status 500");
    return std::string("package");
  }
  Result<void> install(const UpdateOffer&, const std::string& package) override {
    s_.steps->push_back("install " + package);
    if (s_.install_fails) return fail("cannot move the new version into place");
    return {};
  }
  Result<void> restart() override {
    s_.steps->push_back("restart");
    return {};
  }

 private:
  Script s_;
};

class ScriptedService final : public UpdaterService {
 public:
  // The start time is recorded before the refusal check, so a refused build still counts as a
  // check starting.
  Result<std::unique_ptr<Updater>> updater_for(const std::string& url) override {
    urls.push_back(url);
    check_starts.push_back(script.clock->boot_now());
    if (refuse) return fail("cannot build the updater");
    return std::unique_ptr<Updater>(std::make_unique<ScriptedUpdater>(script));
  }
  ScriptedUpdater::Script script;
  bool refuse = false;
  std::vector<std::string> urls;
  std::vector<BootClock::time_point> check_starts;
};

class UpdateLoop : public ::testing::Test {
 protected:
  // The task gets as many sleeps as asked; the loop ends at the first sleep past that number.
  void run(int sleeps) {
    UpdateTask task{service, "https://host/desktop/latest.json", notifier, config,
                    std::make_shared<ClockSleeper>(clock, sleeps)};
    update_loop(task);
  }
  seconds since_start(std::size_t check) const {
    return std::chrono::duration_cast<seconds>(service->check_starts.at(check) - start);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  BootClock::time_point start = clock->boot_now();
  std::vector<std::string> steps;
  // The lambda runs at construction and reads clock and steps, both declared above service.
  std::shared_ptr<ScriptedService> service = [this] {
    auto made = std::make_shared<ScriptedService>();
    made->script = {clock, &steps};
    return made;
  }();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<Locked<Config>> config = std::make_shared<Locked<Config>>();
};

// The first sleep is 90 s and each check takes 40 s, followed by a sleep of 21,600 s. Check 1 then
// starts at 90+40+21,600 = 21,730 s and check 2 at 90+2×21,640 = 43,370 s. A fourth sleep is
// refused, so there are exactly three checks.
TEST_F(UpdateLoop, FirstCheckAfter90SecondsThenSixHoursAfterTheEndOfEachCheck) {
  service->script.check_takes = seconds(40);
  run(3);
  ASSERT_EQ(service->check_starts.size(), 3u);
  EXPECT_EQ(since_start(0), seconds(90));
  EXPECT_EQ(since_start(1), seconds(90 + 40 + 21'600));
  EXPECT_EQ(since_start(2), seconds(90 + 2 * (40 + 21'600)));
  EXPECT_EQ(service->urls, std::vector<std::string>(3, "https://host/desktop/latest.json"));
  EXPECT_TRUE(notifier->notifications().empty());
}

TEST_F(UpdateLoop, NothingBeforeTheFirstWaitEnds) {
  // With no sleeps allowed, the very first wait is refused and no updater is ever built.
  run(0);
  EXPECT_TRUE(service->check_starts.empty());
}

// In the refused round no updater exists, so no steps are recorded. All four steps come from the
// second round's two checks. With check_takes at 0, the starts differ by exactly the 21,600 s
// wait.
TEST_F(UpdateLoop, FailedChecksAreDroppedAndNotRetriedSooner) {
  // The updater cannot be built, then the download fails: each time the next
  // check still comes six hours later, and nothing is shown.
  for (bool download_fails : {false, true}) {
    service->refuse = !download_fails;
    service->script.offer = download_fails;
    service->script.download_fails = download_fails;
    service->check_starts.clear();
    run(2);
    ASSERT_EQ(service->check_starts.size(), 2u);
    EXPECT_EQ(service->check_starts[1] - service->check_starts[0], seconds(21'600));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"check", "download", "check", "download"}));
  EXPECT_TRUE(notifier->notifications().empty());
}

TEST_F(UpdateLoop, LanguageIsReadWithoutWaitingWhenACheckStarts) {
  service->script.offer = true;
  struct Case {
    std::optional<std::string> language;
    bool lock_busy;
    std::string title;
  };
  // Only the exact "fr", read while the lock is free, gives the French title. Upper case, a region
  // suffix, empty and unset all fall back to English, and so does a busy lock.
  const std::vector<Case> cases = {
      {"fr", false, "Mise à jour de Pellcove Desktop"}, {"fr", true, "Updating Pellcove Desktop"},
      {"FR", false, "Updating Pellcove Desktop"},       {"fr-CA", false, "Updating Pellcove Desktop"},
      {"", false, "Updating Pellcove Desktop"},         {std::nullopt, false, "Updating Pellcove Desktop"},
  };
  for (const auto& c : cases) {
    config->with([&](Config& settings) { settings.language = c.language; });
    if (c.lock_busy) {
      // The settings lock is held by someone else for the whole check.
      config->with([&](Config&) { run(1); });
    } else {
      run(1);
    }
  }
  const auto shown = notifier->notifications();
  ASSERT_EQ(shown.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(shown[i].title, cases[i].title) << i;
}

// The notice is shown before install, so it is recorded even when the install fails. Restart
// follows only a successful install, and a failed install makes the result not ok.
TEST(CheckAndInstall, StepsInOrderAndNoRestartAfterAFailedInstall) {
  auto clock = std::make_shared<ManualClock>();
  for (bool install_fails : {false, true}) {
    std::vector<std::string> steps;
    ScriptedService service;
    service.script = {clock, &steps, seconds(0), true, false, install_fails};
    RecordingNotifier notifier;
    auto result = check_and_install(service, "https://host/desktop/latest.json", notifier, true);
    EXPECT_EQ(result.ok(), !install_fails);
    std::vector<std::string> expected{"check", "download", "install package"};
    if (!install_fails) expected.push_back("restart");
    EXPECT_EQ(steps, expected);
    ASSERT_EQ(notifier.notifications().size(), 1u);
    EXPECT_EQ(notifier.notifications()[0].body, "Installation de la version 0.4.0\u2026");
  }
}

// Like the desktop's notifier, whose `notify` only hands the notice to a
// thread of its own: the restart would end that thread with the process.
class QueueingNotifier final : public Notifier {
 public:
  // notify only records "queued"; notify_and_wait records "shown" and checks that the task waits
  // no longer than kUpdateNoticeLimit.
  explicit QueueingNotifier(std::vector<std::string>& steps) : steps_(steps) {}
  void notify(const std::string& title, const std::string&) override { steps_.push_back("queued " + title); }
  bool notify_and_wait(const std::string& title, const std::string&, std::chrono::milliseconds limit) override {
    steps_.push_back("shown " + title);
    EXPECT_EQ(limit, kUpdateNoticeLimit);
    return true;
  }

 private:
  std::vector<std::string>& steps_;
};

// "shown" sits between download and install, and no "queued" entry appears. The task therefore
// waited on the notice rather than only queueing it before restarting.
TEST(CheckAndInstall, TheNoticeHasReachedTheServerBeforeTheInstallAndRestart) {
  std::vector<std::string> steps;
  ScriptedService service;
  service.script = {std::make_shared<ManualClock>(), &steps, seconds(0), true};
  QueueingNotifier notifier(steps);
  ASSERT_TRUE(check_and_install(service, "https://host/desktop/latest.json", notifier, false));
  EXPECT_EQ(steps, (std::vector<std::string>{"check", "download", "shown Updating Pellcove Desktop",
                                             "install package", "restart"}));
}

}  // namespace
}  // namespace pellcove::test
