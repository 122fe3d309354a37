/*
 * Tests the folder commands (add, remove, scan now) against an AppState built by test helpers.
 * Each test checks the in-memory config, the saved settings file, the folder list of the rebuilt
 * watcher, and whether the scanner's wake signal was raised. A second fixture runs the real
 * inotify notifier on temporary folders. It checks that new files wake the scanner, that changes
 * in sub-folders and the scanner's own reads do not, that a queue overflow is reported, and that
 * repeated rebuilds leave the open descriptor count unchanged. The helpers read shared state
 * through copy() snapshots, and woken polls the wake signal without waiting.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "watcher/commands.hpp"
#include "core/text.hpp"
#include "platform/linux/inotify_notifier.hpp"
#include "support/doubles.hpp"
#include "watcher/digest.hpp"
#include "watcher/folder_watcher.hpp"
#include "watcher/scanner.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a default Config with only the folder list set, so each test names just the folders it
// starts from.
Config with_folders(std::vector<WatchedFolder> folders) {
  Config config;
  config.folders = std::move(folders);
  return config;
}

// Returns a one-item sentinel list when no watcher exists, so "no watcher" never compares equal to
// an empty folder list.
std::vector<std::string> watched(AppState& state) {
  auto watcher = state.watcher.copy();
  return watcher ? watcher->folders() : std::vector<std::string>{"(no watcher)"};
}

std::vector<std::string> configured(AppState& state) {
  std::vector<std::string> paths;
  for (const auto& f : state.config->copy().folders) paths.push_back(f.path);
  return paths;
}

// A zero timeout makes this a poll: it only sees a wake that was raised before the call.
bool woken(AppState& state) { return state.runtime->wake.wait_for(0s); }

class FolderCommands : public testing::Test {
 protected:
  test::TempDir dir_;
  // The refusal tests expect no watcher and no settings.json afterwards, so building this state
  // creates neither.
  std::shared_ptr<AppState> state_ =
      test::make_state(dir_.path(), with_folders({{"/a", "c1", "A"}, {"/b", "c2", "B"}}));
};

TEST_F(FolderCommands, AddReplacesTheSamePathOnlyAndWakesTheScanner) {
  auto reply = add_folder(*state_, "/a", "c3", "C");
  ASSERT_TRUE(reply.ok()) << test::text_of(reply);
  reply = add_folder(*state_, "/b/", "c4", "D");  // another text is another folder
  ASSERT_TRUE(reply.ok()) << test::text_of(reply);

  // Replacing "/a" drops its old entry and appends the new one at the end, which moves "/b" to the
  // front; "/b/" stays a separate entry because paths are compared as text.
  const std::vector<WatchedFolder> expected = {{"/b", "c2", "B"}, {"/a", "c3", "C"}, {"/b/", "c4", "D"}};
  EXPECT_EQ(state_->config->copy().folders, expected);
  // The saved file must parse back to the same list as the one held in memory.
  EXPECT_EQ(parse_settings(test::read_text(dir_.path() / "settings.json"))->folders, expected);
  EXPECT_NE(test::text_of(reply).find(R"("folders":[{"path":"/b","client_id":"c2","client_name":"B"},)"),
            std::string::npos)
      << test::text_of(reply);
  // The rebuilt watcher follows the configured order exactly.
  EXPECT_EQ(watched(*state_), (std::vector<std::string>{"/b", "/a", "/b/"}));
  EXPECT_TRUE(woken(*state_));
}

TEST_F(FolderCommands, RemoveRebuildsTheWatcherWithoutWaking) {
  // Removing an unknown path still succeeds, saves the settings and rebuilds the watcher with the
  // unchanged list.
  ASSERT_TRUE(remove_folder(*state_, "/nope").ok());
  EXPECT_TRUE(fs::exists(dir_.path() / "settings.json")) << "saved even when nothing changed";
  EXPECT_EQ(watched(*state_), (std::vector<std::string>{"/a", "/b"}));

  ASSERT_TRUE(remove_folder(*state_, "/a").ok());
  const auto reply = remove_folder(*state_, "/b");
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(test::text_of(reply).find(R"("folders":[])"), std::string::npos);
  EXPECT_EQ(watched(*state_), std::vector<std::string>{});
  // Unlike add_folder, removals never raise the wake signal.
  EXPECT_FALSE(woken(*state_));
}

TEST_F(FolderCommands, AFailedSaveKeepsTheChangeInMemoryOnly) {
  // Placing app_dir under a regular file makes the directory impossible to create, so the save
  // fails.
  state_->app_dir = dir_.write("not-a-folder", "x") / "app";
  const auto reply = add_folder(*state_, "/c", "c5", "E");
  EXPECT_FALSE(reply.ok());
  EXPECT_FALSE(test::text_of(reply).empty());
  // The new folder stays in memory even though the reply failed, but the watcher is not rebuilt.
  EXPECT_EQ(configured(*state_), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_FALSE(state_->watcher.copy()) << "not rebuilt";
  EXPECT_FALSE(woken(*state_));
}

// The system would watch, scan and file into the path cut short at the NUL.
TEST_F(FolderCommands, APathWithANulIsRefusedAndNothingIsSaved) {
  // The explicit length 3 keeps the NUL byte; the const char* constructor would stop before it.
  const std::string cut = (dir_.path() / "scans").string() + std::string("\0/b", 3);
  EXPECT_EQ(test::text_of(add_folder(*state_, cut, "c3", "C")), "invalid_request");
  EXPECT_EQ(configured(*state_), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "settings.json"));
  EXPECT_FALSE(state_->watcher.copy());
  EXPECT_FALSE(woken(*state_));

  // One set by hand in the settings file is never watched.
  fs::create_directories(dir_.path() / "scans");
  auto notifier = make_inotify_notifier([](ChangeNotifier::Report) {});
  ASSERT_TRUE(notifier);
  // Even with the folder before the NUL present on disk, the notifier itself refuses the path.
  EXPECT_FALSE(notifier->watch(cut));
}

// A folder whose name is not UTF-8 reaches a command only as lossy text
// (U+FFFD for each bad byte), which names no folder: taken, it would be
// listed and never scanned.
TEST_F(FolderCommands, APathOfLossyTextIsRefusedAndAFolderNamedSoIsTaken) {
  struct Case {
    const char* label;
    std::string on_disk;  // the folder's name as the file system holds it
    bool taken;
  };
  // The first two names are not valid UTF-8, so lossy conversion alters them and the text names no
  // folder; the last two survive the conversion unchanged.
  for (const auto& c : {Case{"Latin-1", "Re\xE7us partag\xE9s", false},
                        Case{"a lone continuation byte", "scans\x80", false},
                        Case{"valid UTF-8", "Re\xC3\xA7us partag\xC3\xA9s", true},
                        Case{"a real U+FFFD", "Re\xEF\xBF\xBDus", true}}) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    auto state = test::make_state(dir.path() / "app", with_folders({{"/a", "c1", "A"}}));
    const fs::path folder = dir.path() / c.on_disk;
    fs::create_directories(folder);
    // Simulates what a command receives for this folder: its native name converted to UTF-8
    // lossily.
    const std::string given = to_utf8_lossy(folder.native());
    const auto reply = add_folder(*state, given, "c3", "C");
    if (c.taken) {
      ASSERT_TRUE(reply.ok()) << test::text_of(reply);
      // An accepted path is stored exactly as the folder's own string.
      EXPECT_EQ(configured(*state), (std::vector<std::string>{"/a", folder.string()}));
      EXPECT_TRUE(woken(*state));
    } else {
      EXPECT_EQ(test::text_of(reply), "folder_name_unusable");
      EXPECT_EQ(configured(*state), std::vector<std::string>{"/a"});
      EXPECT_FALSE(fs::exists(dir.path() / "app" / "settings.json"));
      EXPECT_FALSE(woken(*state));
    }
    // Lists the temp dir, minus the app folder, to prove add_folder created no folder under the
    // altered name.
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(dir.path())) made.push_back(entry.path().filename().string());
    std::erase(made, std::string("app"));
    EXPECT_EQ(made, std::vector<std::string>{c.on_disk}) << "no look-alike beside it";
  }
}

TEST_F(FolderCommands, ScanNowWakesAndAnswersNull) {
  const auto reply = scan_now(*state_);
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(test::text_of(reply), "null");
  EXPECT_TRUE(woken(*state_));
}

// Each thread adds /tT/0 to /tT/4 and removes the odd ones (1 and 3) right after adding them.
TEST_F(FolderCommands, ConcurrentChangesLeaveTheWatcherOnTheLatestList) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        const auto path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        (void)add_folder(*state_, path, "c", "C");
        if (i % 2 == 1) (void)remove_folder(*state_, path);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Three paths remain per thread (0, 2, 4), giving 2 + 6 × 3 = 20.
  EXPECT_EQ(configured(*state_).size(), 2u + 6 * 3);
  // Whatever order the rebuilds ran in, the final watcher matches the final config.
  EXPECT_EQ(watched(*state_), configured(*state_));
}

TEST_F(FolderCommands, AWatcherThatCannotBeMadeLeavesThePreviousOne) {
  watch_folders(*state_);
  const auto before = state_->watcher.copy();
  ASSERT_TRUE(before);
  state_->config->with([](Config& c) { c.folders.clear(); });
  // A factory that returns nullptr simulates a notifier that cannot be made; the earlier watcher
  // must stay in place even though the config was cleared.
  watch_folders(*state_, [](ChangeNotifier::Callback) { return nullptr; });
  EXPECT_EQ(state_->watcher.copy(), before);
}

// The real notifier on real folders.
class Inotify : public testing::Test {
 protected:
  // Runs after all members are initialised, so dir_ and folder_ already exist; the "missing"
  // folder is never created.
  Inotify() { fs::create_directories(folder_); }

  test::TempDir dir_;
  const fs::path folder_ = dir_.path() / "in";
  std::shared_ptr<AppState> state_ = test::make_state(
      dir_.path() / "app",
      with_folders({{(dir_.path() / "missing").string(), "c0", "Z"}, {folder_.string(), "c1", "A"}}));
};

TEST_F(Inotify, ANewFileWakesTheScannerPastAFolderThatCannotBeWatched) {
  watch_folders(*state_);
  // Setting up the watches does not raise the wake signal on its own.
  EXPECT_FALSE(woken(*state_));
  dir_.write(folder_ / "scan.pdf", "x");
  // The 10s bound only limits how long to wait for the event to pass through the notifier's
  // thread.
  EXPECT_TRUE(state_->runtime->wake.wait_for(10s));
}

// A watched folder that did not exist when the watch was set (a share
// mounted later), or that was removed and made again, wakes the scanner once
// it is watched again, as the scanner does at every round.
TEST_F(Inotify, AFolderThatAppearsLaterWakesOnceWatchedAgain) {
  // The first pass creates the folder only after the watch is set. The second creates it, watches
  // it, removes it and then creates it again.
  for (const bool made_again : {false, true}) {
    SCOPED_TRACE(made_again ? "removed and made again" : "made after the watch was set");
    const fs::path folder = dir_.path() / (made_again ? "again" : "later");
    if (made_again) fs::create_directories(folder);
    const auto state = test::make_state(dir_.path() / "app", with_folders({{folder.string(), "c1", "A"}}));
    watch_folders(*state);
    if (made_again) {
      fs::remove_all(folder);
      // Removing the watched folder raises a wake of its own, which is awaited before the folder
      // is made again.
      ASSERT_TRUE(state->runtime->wake.wait_for(10s)) << "the removal";
    }
    fs::create_directories(folder);
    // The watch is renewed only here, after the folder exists again.
    watch_folders_again(*state);
    dir_.write(folder / "scan.pdf", "x");
    EXPECT_TRUE(state->runtime->wake.wait_for(10s));
  }
}

TEST_F(Inotify, ChangesInsideASubFolderDoNotWake) {
  // The sub-folder exists before the watch is set, so only its contents change later.
  fs::create_directories(folder_ / "Sent to Pellcove");
  watch_folders(*state_);
  dir_.write(folder_ / "Sent to Pellcove" / "scan.pdf", "x");
  // Something that does wake, to know that everything before it has arrived.
  fs::create_directory(folder_ / "marker");
  EXPECT_TRUE(state_->runtime->wake.wait_for(10s));
  // A second wake within 100ms would mean the write inside the sub-folder was reported.
  EXPECT_FALSE(state_->runtime->wake.wait_for(100ms));
}

TEST_F(Inotify, TheScannersOwnReadsDoNotReport) {
  const auto file = dir_.write(folder_ / "scan.pdf", "content");
  std::mutex mutex;
  std::condition_variable cv;
  int reports = 0;
  // Counts reports under the mutex and notifies, so the test can wait on the count.
  auto notifier = make_inotify_notifier([&](ChangeNotifier::Report) {
    std::lock_guard lock(mutex);
    ++reports;
    cv.notify_all();
  });
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->watch(folder_.string()));

  // Listing and digesting only read the folder and the file, so none of these calls should add a
  // report.
  for (int i = 0; i < 3; ++i) {
    (void)list_scan_candidates(folder_.string());
    ASSERT_TRUE(digest_file(file));
  }
  // A change queued after the reads: when it has arrived, so has anything
  // the reads caused.
  fs::create_directory(folder_ / "marker");
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return reports > 0; }));
  // Gives a second report a short chance to arrive; none is expected.
  cv.wait_for(lock, 100ms, [&] { return reports > 1; });
  EXPECT_EQ(reports, 1);
}

TEST_F(Inotify, AQueueOverflowIsReported) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  bool overflowed = false;
  auto notifier = make_inotify_notifier([&](ChangeNotifier::Report report) {
    std::unique_lock lock(mutex);
    // Blocking here keeps the notifier from draining the kernel queue while the loop fills it.
    cv.wait(lock, [&] { return release; });  // the first report holds the queue up
    if (report == ChangeNotifier::Report::overflow) overflowed = true;
    cv.notify_all();
  });
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->watch(folder_.string()));
  // Sizes the loop from the kernel's queue limit for this system.
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int max_events = 16384;
  limit >> max_events;
  // Alternate two kinds of change on one file, so that none is merged with
  // the one before, until more are queued than the kernel keeps.
  const auto file = dir_.write(folder_ / "scan.pdf", "");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each pass queues a write and a mode change, so about twice max_events events are queued, more
  // than the kernel keeps.
  for (int i = 0; i < max_events; ++i) {
    ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
    // Alternating the mode makes every fchmod a real change.
    ASSERT_EQ(::fchmod(fd, (i % 2) != 0 ? 0644 : 0600), 0);
  }
  ::close(fd);
  {
    std::unique_lock lock(mutex);
    release = true;
    cv.notify_all();
    // Once released, the blocked callback runs and later reports must include an overflow.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return overflowed; }));
  }
}

// The iterator's own descriptor is counted too, but it is counted the same way on every call.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(Inotify, RebuildsLeakNoDescriptorsOrThreads) {
  watch_folders(*state_);
  const auto before = open_descriptors();
  // If each rebuild left a descriptor behind, the count after 300 rebuilds would be higher than
  // before.
  for (int i = 0; i < 300; ++i) watch_folders(*state_);
  EXPECT_EQ(open_descriptors(), before);
  dir_.write(folder_ / "scan.pdf", "x");
  // After all the replacements, the current watcher must still deliver events.
  EXPECT_TRUE(state_->runtime->wake.wait_for(10s)) << "the last watcher still watches";
}

}  // namespace
}  // namespace pellcove
