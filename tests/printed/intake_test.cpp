#include "printed/intake.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "platform/app_handle.hpp"
#include "platform/notifier.hpp"
#include "printer/printer.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kPort = "/spool/pellcove-print.pdf";
const fs::path kApp = "/app";
const fs::path kPrinted = "/app/printed";

// Files as sizes in memory; each operation can be made to fail.
class FakeFiles final : public IntakeFiles {
 public:
  std::map<fs::path, std::uint64_t> files;
  bool fail_create = false, fail_rename = false, fail_copy = false, fail_remove_port = false;
  std::vector<std::string> ops;

  std::optional<std::uint64_t> size(const fs::path& file) override {
    const auto it = files.find(file);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  bool create_folders(const fs::path&) override {
    ops.push_back("create");
    return !fail_create;
  }
  bool exists(const fs::path& path) override { return files.count(path) != 0; }
  bool rename(const fs::path& from, const fs::path& to) override {
    ops.push_back("rename");
    if (fail_rename) return false;
    files[to] = files.at(from);
    files.erase(from);
    return true;
  }
  bool copy(const fs::path& from, const fs::path& to) override {
    ops.push_back("copy");
    // A failed copy may leave a partial file behind.
    files[to] = fail_copy ? 0 : files.at(from);
    return !fail_copy;
  }
  bool remove(const fs::path& file) override {
    ops.push_back(file == kPort ? "remove port" : "remove copy");
    if (file == kPort && fail_remove_port) return false;
    files.erase(file);
    return true;
  }
  std::vector<fs::path> printed() const {
    std::vector<fs::path> out;
    for (const auto& [path, size] : files) {
      if (path.parent_path() == kPrinted) out.push_back(path);
    }
    return out;
  }
};

class IntakeLook : public testing::Test {
 protected:
  test::ManualClock clock;
  const std::chrono::system_clock::time_point start = clock.now();
  FakeFiles files;
  PrintedIntake intake{kApp, clock, files};

  std::optional<std::string> look_at(std::chrono::milliseconds since_start) {
    clock.set_wall(start + since_start);
    return intake.look(kPort);
  }
};

struct Step {
  int at_ms;
  std::optional<std::uint64_t> size;  // nothing: no port file
  bool taken;
};

TEST_F(IntakeLook, TakesAFileWhoseSizeStayedTheSameForTwoSeconds) {
  const struct {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"empty file", {{0, 0, false}, {1000, 0, false}, {2000, 0, true}}},
      {"just under two seconds", {{0, 7, false}, {1999, 7, false}, {2000, 7, true}}},
      {"counted from the last size",
       {{0, 1, false}, {1000, 2, false}, {2000, 3, false}, {3000, 3, false}, {4000, 3, true}}},
      {"absent for a look", {{0, 5, false}, {1000, std::nullopt, false}, {2000, 5, true}}},
      {"back with another size",
       {{0, 5, false}, {1000, std::nullopt, false}, {2000, 6, false}, {3500, 6, false}, {4000, 6, true}}},
      {"clock set back", {{0, 5, false}, {-5000, 5, false}, {1999, 5, false}, {2000, 5, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFiles fresh;
    PrintedIntake subject{kApp, clock, fresh};
    for (const auto& step : c.steps) {
      if (step.size) {
        fresh.files[kPort] = *step.size;
      } else {
        fresh.files.erase(kPort);
      }
      clock.set_wall(start + std::chrono::milliseconds(step.at_ms));
      const auto id = subject.look(kPort);
      EXPECT_EQ(id.has_value(), step.taken) << "at " << step.at_ms << " ms";
      if (id) {
        EXPECT_EQ(*id, printed_id_at(clock.now()));
        EXPECT_EQ(fresh.files.at(kPrinted / (*id + ".pdf")), *step.size);
        EXPECT_FALSE(fresh.files.count(kPort));
        EXPECT_FALSE(subject.observation().has_value());
      }
    }
  }
}

TEST_F(IntakeLook, MoveFallsBackToCopyAndDeleteAndRetriesAtTheNextLook) {
  const struct {
    const char* label;
    bool fail_create, fail_rename, fail_copy, fail_remove_port;
    std::vector<std::string> ops;
    bool taken;
  } cases[] = {
      {"moved", false, false, false, false, {"create", "rename"}, true},
      {"copied and deleted", false, true, false, false, {"create", "rename", "copy", "remove port"}, true},
      {"folder not created", true, false, false, false, {"create"}, false},
      {"copy failed", false, true, true, false, {"create", "rename", "copy", "remove copy"}, false},
      {"source held", false, true, false, true,
       {"create", "rename", "copy", "remove port", "remove copy"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFiles fresh;
    fresh.files[kPort] = 42;
    fresh.fail_create = c.fail_create;
    fresh.fail_rename = c.fail_rename;
    fresh.fail_copy = c.fail_copy;
    fresh.fail_remove_port = c.fail_remove_port;
    PrintedIntake subject{kApp, clock, fresh};
    clock.set_wall(start);
    ASSERT_FALSE(subject.look(kPort));
    fresh.ops.clear();
    clock.set_wall(start + 2s);
    EXPECT_EQ(subject.look(kPort).has_value(), c.taken);
    EXPECT_EQ(fresh.ops, c.ops);
    if (c.taken) {
      EXPECT_FALSE(fresh.files.count(kPort));
      EXPECT_EQ(fresh.printed().size(), 1u);
      continue;
    }
    // Nothing half-done is left, and the port file is untouched.
    EXPECT_EQ(fresh.files.at(kPort), 42u);
    EXPECT_TRUE(fresh.printed().empty());
    // The next look, one second later, tries again at once.
    fresh.fail_create = fresh.fail_rename = fresh.fail_copy = fresh.fail_remove_port = false;
    clock.set_wall(start + 3s);
    EXPECT_TRUE(subject.look(kPort).has_value());
  }
}

TEST_F(IntakeLook, ARepeatedTimeNeverReplacesAWaitingDocument) {
  const std::string id = printed_id_at(start + 2s);
  files.files[kPrinted / (id + ".pdf")] = 1;
  files.files[kPrinted / (id + "_2.pdf")] = 2;
  files.files[kPort] = 3;
  EXPECT_FALSE(look_at(0ms));
  EXPECT_EQ(look_at(2000ms), id + "_3");
  EXPECT_EQ(files.files.at(kPrinted / (id + ".pdf")), 1u);
  EXPECT_EQ(files.files.at(kPrinted / (id + "_2.pdf")), 2u);
  EXPECT_EQ(files.files.at(kPrinted / (id + "_3.pdf")), 3u);
}

// The print folder is open to every local user: only a regular file that
// is not a link is ever taken, and only that very file.
TEST(DiskIntake, TakesOnlyARegularFileThatIsNoLink) {
  const struct {
    const char* label;
    void (*plant)(const fs::path& port, const fs::path& secret);
    bool taken;
  } cases[] = {
      {"regular file", [](const fs::path& port, const fs::path&) { std::ofstream(port) << "%PDF"; },
       true},
      {"link to another file",
       [](const fs::path& port, const fs::path& secret) { fs::create_symlink(secret, port); }, false},
      {"folder", [](const fs::path& port, const fs::path&) { fs::create_directory(port); }, false},
      {"named pipe", [](const fs::path& port, const fs::path&) { ASSERT_EQ(::mkfifo(port.c_str(), 0600), 0); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const auto secret = dir.write("home/secret.pdf", "tax return");
    const auto port = dir.path() / "spool" / "pellcove-print.pdf";
    fs::create_directories(port.parent_path());
    c.plant(port, secret);
    test::ManualClock clock;
    const auto files = make_disk_intake_files();
    PrintedIntake intake{dir.path() / "app", clock, *files};
    const auto start = clock.now();
    clock.set_wall(start);
    EXPECT_FALSE(intake.look(port));
    clock.set_wall(start + 2s);
    EXPECT_EQ(intake.look(port).has_value(), c.taken);
    const auto listed = list_printed(dir.path() / "app");
    EXPECT_EQ(listed.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(test::read_text(secret), "tax return");
  }

  // Swapped for a link between the look and the take-over: neither the move
  // nor the copy takes what was planted.
  test::TempDir dir;
  const auto secret = dir.write("secret.pdf", "tax return");
  const auto port = dir.path() / "pellcove-print.pdf";
  fs::create_symlink(secret, port);
  const auto files = make_disk_intake_files();
  const auto target = dir.path() / "taken.pdf";
  EXPECT_FALSE(files->rename(port, target));
  EXPECT_FALSE(files->copy(port, target));
  EXPECT_FALSE(files->exists(target));
  EXPECT_TRUE(fs::is_symlink(port));
}

TEST(PrintedId, LocalTimeWithZeroPaddedFields) {
  const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
    return std::chrono::system_clock::time_point(
        std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}} + std::chrono::hours{h} +
        std::chrono::minutes{mi} + std::chrono::seconds{s} + std::chrono::milliseconds{ms});
  };
  {
    test::ScopedEnv tz("TZ", "EST5");
    ::tzset();
    EXPECT_EQ(printed_id_at(at(2025, 3, 14, 10, 0, 0, 999)), "2025-03-14_05-00-00");
    EXPECT_EQ(printed_id_at(at(2026, 1, 1, 3, 4, 5, 0)), "2025-12-31_22-04-05");
  }
  ::tzset();
}

// Notifications and window requests in one list, to see their order.
class AnnouncementLog final : public Notifier, public AppHandle {
 public:
  std::vector<std::string> entries;
  void notify(const std::string& title, const std::string& body) override {
    entries.push_back("notify " + title + " | " + body);
  }
  void show_main_window() override { entries.push_back("show"); }
  void open_binder_window() override { entries.push_back("binder"); }
  void emit(std::string_view event, std::optional<std::string> payload) override {
    entries.push_back("emit " + std::string(event) + " " + payload.value_or("-"));
  }
};

TEST(AnnouncePrinted, NotificationThenEventThenWindowInTheSettingsLanguage) {
  test::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  test::TempDir app;
  const auto document = app.write("printed/2025-03-14_10-00-00.pdf", "%PDF-1.7");
  ASSERT_TRUE(test::set_written(
      document, std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours{10}));
  app.write("printed/2025-03-14_09-00-00.pdf", "%PDF");
  const std::string event =
      "emit pellcove://printed "
      R"({"id":"2025-03-14_10-00-00","suggested_name":"Printed 2025-03-14_10-00-00.pdf",)"
      R"("printed_at":"2025-03-14T10:00:00+00:00","bytes":8})";
  const std::string english = "notify Printed document received | Choose the client to send it to.";
  const std::string french =
      "notify Document imprim\u00e9 re\u00e7u | Choisissez le client \u00e0 qui l\u2019envoyer.";
  const struct {
    std::optional<std::string> language;
    const std::string& notification;
  } cases[] = {{"fr", french}, {std::nullopt, english}, {"en", english},
               {"FR", english}, {"fr-CA", english}, {"", english}};
  for (const auto& c : cases) {
    Config settings;
    settings.language = c.language;
    Locked<Config> config(settings);
    AnnouncementLog log;
    announce_printed(app.path(), "2025-03-14_10-00-00", config, log, log);
    EXPECT_EQ(log.entries, (std::vector<std::string>{c.notification, event, "show"}))
        << c.language.value_or("(unset)");
  }
  ::tzset();
}

TEST(AnnouncePrinted, NothingWhenTheDocumentIsNotListed) {
  test::TempDir app;
  app.write("printed/2025-03-14_10-00-00.PDF", "%PDF");
  Locked<Config> config;
  AnnouncementLog log;
  announce_printed(app.path(), "2025-03-14_10-00-00", config, log, log);
  EXPECT_TRUE(log.entries.empty());
}

}  // namespace
}  // namespace pellcove
