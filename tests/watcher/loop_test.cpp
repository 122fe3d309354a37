#include <gtest/gtest.h>
#include <mutex>

#include "support/doubles.hpp"
#include "support/waiting.hpp"
#include "watcher/scanner.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

TEST(ScanLoop, AChangeInAWatchedFolderBringsAPass) {
  test::TempDir dir;
  const auto folder = dir.path() / "in";
  fs::create_directories(folder);
  auto store = std::make_shared<test::MemoryCredentialStore>();
  store->set_token("tok");
  Config config;
  config.folders = {{folder.string(), "c1", "Client A"}};
  auto state = test::make_state(dir.path() / "app", config, store);

  std::mutex mutex;
  std::vector<std::string> uploaded;
  ScannerServices services = scanner_services(state, {[](const ActivityEntry&) {}, [](const std::string&) {}});
  services.upload = [&](const std::string&, const std::string&, std::string_view name,
                        OpenedFile, const std::string&) -> Result<void> {
    std::lock_guard lock(mutex);
    uploaded.emplace_back(name);
    return {};
  };
  Scanner scanner(std::move(services));
  // The timer never runs out here: only the watcher can bring the pass.
  std::jthread loop([&](std::stop_token stop) {
    scan_loop(state, scanner, {.period = 1h, .after_wake = 50ms}, stop);
  });
  ASSERT_TRUE(eventually([&] { return state->watcher.copy() != nullptr; }));

  // Saved whole under a name the scanner passes over, then renamed into place.
  const auto saved = dir.write(folder / ".scan.pdf", "%PDF-1.7 scan");
  ASSERT_TRUE(test::set_written(saved, std::chrono::system_clock::now() - 1h));
  const auto file = folder / "scan.pdf";
  fs::rename(saved, file);
  // The first pass only learns its size; another change brings the pass that sends it.
  ASSERT_TRUE(eventually([&] {
    return !state->runtime->activity.copy().empty() ||
           state->runtime->file_states.with(
               [&](const std::map<std::string, FileState>& states) { return states.contains(file.string()); });
  }));
  dir.write(folder / "notes.txt", "x");

  // The entry is the pass's last step, after the file is filed away.
  EXPECT_TRUE(eventually([&] { return state->runtime->activity.copy().size() == 1u; }));
  EXPECT_FALSE(fs::exists(file));
  std::lock_guard lock(mutex);
  EXPECT_EQ(uploaded, std::vector<std::string>{"scan.pdf"});
  EXPECT_EQ(state->runtime->activity.copy().size(), 1u);
}

// The rounds count time asleep: a round that fell due while the lid was
// closed comes on waking, not a whole round of waking time later. Here the
// clock says the machine slept through the round; the thread's own wait,
// on the monotonic clock, has not run out.
TEST(ScanLoop, ARoundThatFellDueAsleepComesOnWaking) {
  test::TempDir dir;
  const auto folder = dir.path() / "in";
  fs::create_directories(folder);
  // There before the loop watches: no change of the folder wakes it.
  const auto file = dir.write(folder / "scan.pdf", "%PDF-1.7 scan");
  ASSERT_TRUE(test::set_written(file, std::chrono::system_clock::now() - 1h));
  auto store = std::make_shared<test::MemoryCredentialStore>();
  store->set_token("tok");
  Config config;
  config.folders = {{folder.string(), "c1", "Client A"}};
  auto state = test::make_state(dir.path() / "app", config, store);
  auto clock = std::make_shared<test::ManualClock>();
  clock->set_wall(std::chrono::system_clock::now());

  ScannerServices services = scanner_services(state, {[](const ActivityEntry&) {}, [](const std::string&) {}});
  services.clock = clock;
  services.upload = [](const std::string&, const std::string&, std::string_view, OpenedFile,
                       const std::string&) -> Result<void> { return {}; };
  Scanner scanner(std::move(services));
  std::jthread loop([&](std::stop_token stop) {
    scan_loop(state, scanner, {.period = 1h, .after_wake = 50ms}, stop);
  });
  const auto seen = [&] {
    return state->runtime->file_states.with(
        [&](const std::map<std::string, FileState>& states) { return states.contains(file.string()); });
  };
  ASSERT_TRUE(eventually([&] { return state->watcher.copy() != nullptr; }));
  EXPECT_FALSE(seen()) << "a pass before its round";

  // Each look at the outcome follows another hour asleep, so the loop's
  // round has run out whenever it began.
  const auto after_sleeping = [&](const auto& done) {
    return eventually([&] {
      clock->sleep(1h);
      return done();
    });
  };
  ASSERT_TRUE(after_sleeping(seen)) << "the first look, on waking";
  EXPECT_TRUE(after_sleeping([&] { return state->runtime->activity.copy().size() == 1u; }));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace pellcove
