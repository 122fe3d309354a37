#include "printed/intake.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "platform/app_handle.hpp"
#include "core/fd.hpp"
#include "platform/notifier.hpp"
#include "printer/port_writer.hpp"
#include "printer/printer.hpp"
#include "few_blocks.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kPort = "/spool/pellcove-print.pdf";
// Earlier versions' shared folder: only the port file at its top is taken.
const AccountPort kShared{AccountPort::Kind::shared, "/spool"};
const fs::path kApp = "/app";
const fs::path kPrinted = "/app/printed";

bool is_claimed_name(const fs::path& path) {
  return path.filename().string().starts_with(kClaimPrefix);
}

// Files as sizes in memory; each operation can be made to fail. A file's
// identity is its size, which is enough to tell the documents here apart.
class FakeFiles final : public IntakeFiles {
 public:
  std::map<fs::path, std::uint64_t> files;
  std::optional<ClaimRecord> record;
  bool fail_create = false, fail_claim = false, fail_copy = false, fail_remove_claim = false,
       fail_give_back = false, refuse = false;
  std::vector<std::string> ops;

  std::optional<std::uint64_t> size(const fs::path& file) override {
    const auto it = files.find(file);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> waiting(const fs::path& folder) override {
    std::vector<std::string> names;
    for (const auto& [path, size] : files) {
      if (path.parent_path() == folder) names.push_back(path.filename());
    }
    return in_print_order(names);
  }
  std::optional<FileIdentity> identity(const fs::path& file) override {
    const auto found = size(file);
    if (!found) return std::nullopt;
    return FileIdentity{1, *found};
  }
  bool create_folders(const fs::path&) override {
    ops.push_back("create");
    return !fail_create;
  }
  bool exists(const fs::path& path) override { return files.count(path) != 0; }
  std::optional<ClaimRecord> remembered(const fs::path&) override { return record; }
  bool remember(const fs::path&, const ClaimRecord& claim) override {
    ops.push_back("remember");
    record = claim;
    return true;
  }
  bool forget(const fs::path&) override {
    ops.push_back("forget");
    record.reset();
    return true;
  }
  bool claim(const fs::path& port, const fs::path& claimed) override {
    ops.push_back("claim");
    if (fail_claim || !files.count(port)) return false;
    files[claimed] = files.at(port);
    files.erase(port);
    return true;
  }
  CopyOutcome copy_out(const fs::path& claimed, const fs::path& to, bool) override {
    ops.push_back("copy");
    if (refuse) return CopyOutcome::refused;
    if (fail_copy) return CopyOutcome::failed;
    files[to] = files.at(claimed);
    return CopyOutcome::copied;
  }
  bool give_back(const fs::path& claimed, const fs::path& port) override {
    ops.push_back("give back");
    if (fail_give_back || files.count(port)) return false;
    files[port] = files.at(claimed);
    files.erase(claimed);
    return true;
  }
  void set_aside(const fs::path& claimed) override {
    ops.push_back("set aside");
    files["/spool/set-aside"] = files.at(claimed);
    files.erase(claimed);
  }
  bool remove(const fs::path& file) override {
    const bool claimed = is_claimed_name(file);
    ops.push_back(claimed ? "remove claimed" : file.extension() == ".pdf" ? "remove copy" : "remove partial");
    if (claimed && fail_remove_claim) return false;
    files.erase(file);
    return true;
  }
  std::vector<fs::path> claimed() const {
    std::vector<fs::path> out;
    for (const auto& [path, size] : files) {
      if (is_claimed_name(path)) out.push_back(path);
    }
    return out;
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
  const BootClock::time_point boot_start = clock.boot_now();
  FakeFiles files;
  PrintedIntake intake{kApp, clock, files};

  // Every clock at `since_start` after the start, the wall clock moved by
  // `wall_step` besides.
  void at(std::chrono::milliseconds since_start, std::chrono::milliseconds wall_step = {}) {
    clock.set_boot(boot_start + since_start);
    clock.set_wall(start + since_start + wall_step);
  }

  std::optional<std::string> look_at(std::chrono::milliseconds since_start) {
    at(since_start);
    return intake.look(kShared);
  }
};

struct Step {
  int at_ms;
  std::optional<std::uint64_t> size;  // nothing: no port file
  bool taken;
  int wall_step_ms = 0;  // the system time set back or ahead by this much, from here on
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
      // Emptied by someone else: what comes next is another document, which
      // waits its own settle even at the same size.
      {"emptied, then the same size",
       {{0, 5, false}, {1000, std::nullopt, false}, {2000, 5, false}, {3999, 5, false}, {4000, 5, true}}},
      {"back with another size",
       {{0, 5, false}, {1000, std::nullopt, false}, {2000, 6, false}, {3500, 6, false}, {4000, 6, true}}},
      // The settle lasts its two seconds whatever the system time does.
      {"clock set back", {{0, 5, false}, {1000, 5, false, -5000}, {1999, 5, false}, {2000, 5, true}}},
      {"clock set ahead", {{0, 5, false}, {1000, 5, false, 3'600'000}, {1999, 5, false}, {2000, 5, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFiles fresh;
    PrintedIntake subject{kApp, clock, fresh};
    int wall_step_ms = 0;
    for (const auto& step : c.steps) {
      if (step.size) {
        fresh.files[kPort] = *step.size;
      } else {
        fresh.files.erase(kPort);
      }
      wall_step_ms += step.wall_step_ms;
      at(std::chrono::milliseconds(step.at_ms), std::chrono::milliseconds(wall_step_ms));
      const auto id = subject.look(kShared);
      EXPECT_EQ(id.has_value(), step.taken) << "at " << step.at_ms << " ms";
      if (id) {
        EXPECT_EQ(*id, printed_id_at(clock.now()));
        EXPECT_EQ(fresh.files.at(kPrinted / (*id + ".pdf")), *step.size);
        EXPECT_FALSE(fresh.files.count(kPort));
        EXPECT_FALSE(!subject.observations().empty());
      }
    }
  }
}

// The document is claimed, copied out and only then removed; whatever fails
// on the way leaves it (or gives it back) for the next look, which tries at
// once, and never leaves two copies.
TEST_F(IntakeLook, ClaimedCopiedAndRemovedOrRetriedAtTheNextLook) {
  const struct {
    const char* label;
    void (*fault)(FakeFiles&);
    std::vector<std::string> ops;
    bool taken;
  } cases[] = {
      {"taken", [](FakeFiles&) {},
       {"create", "remember", "claim", "copy", "remove claimed", "forget"}, true},
      {"folder not created", [](FakeFiles& f) { f.fail_create = true; }, {"create"}, false},
      {"claim failed", [](FakeFiles& f) { f.fail_claim = true; },
       {"create", "remember", "claim", "forget"}, false},
      {"copy failed", [](FakeFiles& f) { f.fail_copy = true; },
       {"create", "remember", "claim", "copy", "give back", "forget"}, false},
      {"claimed file held", [](FakeFiles& f) { f.fail_remove_claim = true; },
       {"create", "remember", "claim", "copy", "remove claimed", "remove copy", "give back",
        "forget"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFiles fresh;
    fresh.files[kPort] = 42;
    c.fault(fresh);
    PrintedIntake subject{kApp, clock, fresh};
    at(0ms);
    ASSERT_FALSE(subject.look(kShared));
    fresh.ops.clear();
    at(2s);
    EXPECT_EQ(subject.look(kShared).has_value(), c.taken);
    EXPECT_EQ(fresh.ops, c.ops);
    EXPECT_FALSE(fresh.record) << "a claim left on record";
    if (c.taken) {
      EXPECT_EQ(fresh.files, (std::map<fs::path, std::uint64_t>{
                                 {kPrinted / (printed_id_at(start + 2s) + ".pdf"), 42}}));
      continue;
    }
    // Nothing half-done is left, and the port file is as it was.
    EXPECT_EQ(fresh.files, (std::map<fs::path, std::uint64_t>{{kPort, 42}}));
    // The next look, one second later, tries again at once.
    fresh = FakeFiles{};
    fresh.files[kPort] = 42;
    at(3s);
    EXPECT_TRUE(subject.look(kShared).has_value());
  }
}

// A claimed document that cannot be given back, because the next job has
// the port name by now, is kept and taken at the next look before that job.
TEST_F(IntakeLook, AClaimedDocumentThatCannotGoBackIsTakenFirst) {
  files.files[kPort] = 42;
  files.fail_copy = true;
  EXPECT_FALSE(look_at(0ms));
  files.ops.clear();
  files.fail_give_back = true;
  EXPECT_FALSE(look_at(2000ms));
  EXPECT_EQ(files.ops,
            (std::vector<std::string>{"create", "remember", "claim", "copy", "give back"}));
  EXPECT_TRUE(files.record) << "the claim held stays on record";
  files.files[kPort] = 7;  // the next job
  files.fail_copy = false;
  files.ops.clear();
  const auto id = look_at(3000ms);
  ASSERT_TRUE(id);
  EXPECT_EQ(files.ops, (std::vector<std::string>{"copy", "remove claimed", "forget"}));
  EXPECT_EQ(files.files.at(kPrinted / (*id + ".pdf")), 42u);
  EXPECT_EQ(files.files.at(kPort), 7u);
  EXPECT_TRUE(files.claimed().empty());
}

// What the claimed name holds when the record is read again is not what was
// claimed (another user moved ours and put something there): it is neither
// taken nor removed, and the record goes.
TEST_F(IntakeLook, AClaimedNameThatNowHoldsSomethingElseIsLeftAlone) {
  const fs::path claimed = fs::path("/spool") / (std::string(kClaimPrefix) + "0123abcd");
  files.record = ClaimRecord{claimed.filename(), "2025-03-14_10-00-00", {1, 42}};
  files.files[claimed] = 666;
  EXPECT_FALSE(look_at(0ms));
  EXPECT_EQ(files.ops, (std::vector<std::string>{"remove partial", "forget"}));
  EXPECT_EQ(files.files, (std::map<fs::path, std::uint64_t>{{claimed, 666}}));
  EXPECT_FALSE(files.record);
}

// What is refused leaves the port name for the set-aside one, and is
// forgotten: the next job is observed afresh.
TEST_F(IntakeLook, ARefusedEntryIsSetAsideAndForgotten) {
  files.files[kPort] = 42;
  files.refuse = true;
  EXPECT_FALSE(look_at(0ms));
  EXPECT_FALSE(look_at(2000ms));
  EXPECT_EQ(files.ops,
            (std::vector<std::string>{"create", "remember", "claim", "copy", "set aside", "forget"}));
  EXPECT_FALSE(files.record);
  EXPECT_FALSE(files.files.count(kPort));
  EXPECT_TRUE(files.printed().empty());
  EXPECT_FALSE(!intake.observations().empty());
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

// The print folder as the set-up makes it, open to every local user, with
// an intake over it whose clock the test moves.
class SharedPrintFolder : public testing::Test {
 public:
  test::TempDir dir;
  fs::path folder = dir.path() / "Print";
  fs::path port = folder / "pellcove-print.pdf";
  AccountPort shared{AccountPort::Kind::shared, folder};

  void SetUp() override {
    // Other users' processes of these tests must reach the folders.
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
  }
  // A file under the port name as the backend leaves it: writable by all.
  void publish(std::string_view bytes) const {
    const auto job = dir.write("job", bytes);
    ::chmod(job.c_str(), 0666);
    fs::rename(job, port);
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Two looks 2 seconds apart by an intake into `app_dir`; the id it took.
std::optional<std::string> settle_and_look(const fs::path& app_dir, const AccountPort& port) {
  test::ManualClock clock;
  const auto files = make_disk_intake_files();
  PrintedIntake intake{app_dir, clock, *files};
  if (intake.look(port)) return std::nullopt;
  clock.advance(2s);
  return intake.look(port);
}

// Runs `work` in a process of `uid`; its exit code, or -1.
int run_as(uid_t uid, const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(100);
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr uid_t kOtherUser = 65534;
constexpr uid_t kIntakeUser = 65533;

// Only a PDF that this user may open is taken. Everything else under the
// port name is moved to the set-aside name without being followed, opened or
// copied, so the next job can land and is taken.
TEST_F(SharedPrintFolder, TakesOnlyAPdfAndSetsAnythingElseAsideSoTheQueueGoesOn) {
  const auto secret = dir.write("home/secret.pdf", "%PDF-1.7 tax return");
  const struct {
    const char* label;
    std::function<void(const SharedPrintFolder&)> plant;
    bool taken;
    fs::file_type aside;
  } cases[] = {
      {"a PDF", [](const SharedPrintFolder& f) { f.publish("%PDF-1.7 printed"); }, true,
       fs::file_type::not_found},
      {"a link to this user's PDF",
       [&](const SharedPrintFolder& f) { fs::create_symlink(secret, f.port); }, false,
       fs::file_type::symlink},
      {"a dangling link",
       [](const SharedPrintFolder& f) { fs::create_symlink(f.dir.path() / "nothing", f.port); },
       false, fs::file_type::symlink},
      {"a folder", [](const SharedPrintFolder& f) { fs::create_directory(f.port); }, false,
       fs::file_type::directory},
      // Opened, it would hold the intake until somebody writes into it.
      {"a named pipe",
       [](const SharedPrintFolder& f) { ASSERT_EQ(::mkfifo(f.port.c_str(), 0666), 0); }, false,
       fs::file_type::fifo},
      {"not a PDF", [](const SharedPrintFolder& f) { f.publish("hello"); }, false,
       fs::file_type::regular},
      {"empty", [](const SharedPrintFolder& f) { f.publish(""); }, false, fs::file_type::regular},
      {"a sparse PDF of 1 GiB",
       [](const SharedPrintFolder& f) {
         f.publish("%PDF-1.7");
         ASSERT_EQ(::truncate(f.port.c_str(), 1 << 30), 0);
       },
       false, fs::file_type::regular},
      {"a PDF mostly made of holes",
       [](const SharedPrintFolder& f) {
         f.publish("%PDF-1.7");
         const Fd file(::open(f.port.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::pwrite(file.get(), "%%EOF\n", 6, 64 << 20), 6);
       },
       false, fs::file_type::regular},
      {"a PDF this user may not read",
       [](const SharedPrintFolder& f) {
         f.publish("%PDF-1.7 someone else's");
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(f.port.c_str(), kOtherUser, kOtherUser), 0);
           ASSERT_EQ(::chmod(f.port.c_str(), 0600), 0);
         } else {
           ASSERT_EQ(::chmod(f.port.c_str(), 0), 0);
         }
       },
       false, fs::file_type::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    c.plant(*this);
    const auto app = dir.path() / "app";
    fs::create_directory(app);
    std::optional<std::string> id;
    if (::geteuid() == 0) {
      // Root reads every file: the intake runs as a user of its own.
      ASSERT_EQ(::chown(app.c_str(), kIntakeUser, kIntakeUser), 0);
      const int taken = run_as(kIntakeUser, [&] { return settle_and_look(app, shared) ? 1 : 0; });
      ASSERT_TRUE(taken == 0 || taken == 1) << taken;
      if (taken == 1) id = "taken";
    } else {
      id = settle_and_look(app, shared);
    }
    EXPECT_EQ(id.has_value(), c.taken);
    EXPECT_EQ(list_printed(app).size(), c.taken ? 1u : 0u);
    EXPECT_EQ(test::read_text(secret), "%PDF-1.7 tax return");
    EXPECT_FALSE(fs::exists(fs::symlink_status(port)));
    const auto aside = fs::symlink_status(folder / kSetAsideName).type();
    EXPECT_EQ(aside, c.aside);
    EXPECT_EQ(folder_names().size(), c.taken ? 0u : 1u) << "nothing but the set-aside entry";

    // The queue goes on: the next job lands under the port name and is taken.
    if (fs::exists(fs::symlink_status(port))) {
      fs::remove_all(dir.path() / "app");
      fs::remove_all(folder);
      continue;
    }
    publish("%PDF-1.7 next");
    const auto next = settle_and_look(dir.path() / "next-app", shared);
    ASSERT_TRUE(next);
    EXPECT_EQ(test::read_text(dir.path() / "next-app" / "printed" / (*next + ".pdf")), "%PDF-1.7 next");
    for (const auto& leftover : {dir.path() / "app", dir.path() / "next-app", folder}) {
      ::chmod(leftover.c_str(), 0755);
      fs::remove_all(leftover);
    }
  }
}

// A file system that compresses reports few blocks for a PDF that
// compresses well; it has no holes, and it is taken.
TEST_F(SharedPrintFolder, ADensePdfIsTakenHoweverFewBlocksItsFileSystemReports) {
  const std::string pdf = "%PDF-1.7\n" + std::string(8u << 20, '0') + "\n%%EOF\n";
  publish(pdf);
  struct stat st {};
  ASSERT_EQ(::lstat(port.c_str(), &st), 0);
  test::report_few_blocks_for(st.st_ino);
  const auto id = settle_and_look(dir.path() / "app", shared);
  test::report_few_blocks_for(0);
  ASSERT_TRUE(id);
  EXPECT_TRUE(test::read_text(dir.path() / "app" / "printed" / (*id + ".pdf")) == pdf);
  EXPECT_TRUE(folder_names().empty());
}

// Each refused entry takes the set-aside name from the one before.
TEST_F(SharedPrintFolder, RefusedEntriesDoNotPileUp) {
  for (const char* junk : {"first", "second", "third"}) {
    publish(junk);
    EXPECT_FALSE(settle_and_look(dir.path() / "app", shared));
  }
  EXPECT_EQ(folder_names(), std::vector<std::string>{std::string(kSetAsideName)});
  EXPECT_EQ(test::read_text(folder / kSetAsideName), "third");
}

// Another user who linked the waiting document keeps the shared file, not
// the user's: that is a new file of the user's own, which they cannot reach.
TEST_F(SharedPrintFolder, TheTakenDocumentIsANewFileOfTheUsersOwn) {
  publish("%PDF-1.7 the user's return");
  const auto other = dir.path() / "other";
  fs::create_directory(other);
  ::chmod(other.c_str(), 0777);
  const auto link = other / "kept.pdf";
  const uid_t linker = ::geteuid() == 0 ? kOtherUser : ::geteuid();
  ASSERT_EQ(run_as(linker, [&] { return ::link(port.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);

  const auto id = settle_and_look(dir.path() / "app", shared);
  ASSERT_TRUE(id);
  const auto taken = dir.path() / "app" / "printed" / (*id + ".pdf");
  struct stat mine {}, theirs {};
  ASSERT_EQ(::lstat(taken.c_str(), &mine), 0);
  ASSERT_EQ(::lstat(link.c_str(), &theirs), 0);
  EXPECT_NE(mine.st_ino, theirs.st_ino);
  EXPECT_EQ(mine.st_nlink, 1u);
  EXPECT_EQ(mine.st_uid, ::geteuid());
  EXPECT_EQ(mine.st_mode & 07777, 0600u);
  EXPECT_EQ(theirs.st_nlink, 1u) << "the claimed name is gone";
  EXPECT_TRUE(folder_names().empty());

  ASSERT_EQ(run_as(linker, [&] {
              std::ofstream out(link, std::ios::trunc);
              out << "%PDF-1.7 forged";
              return out.flush() ? 0 : 1;
            }),
            0);
  EXPECT_EQ(test::read_text(taken), "%PDF-1.7 the user's return");
}

// In the account's own folder only the account's own documents are taken:
// another account's file there (put in while the folder was still open, in
// the shared layout of earlier versions, or a hard link to one) is set
// aside unopened, and the next document is taken.
TEST_F(SharedPrintFolder, InTheAccountsFolderOnlyItsOwnDocumentsAreTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
  ::chmod(folder.c_str(), 0700);
  const AccountPort own{AccountPort::Kind::own, folder};
  const auto first = folder / waiting_document_name(1);
  const auto others = dir.write("others.pdf", "%PDF-1.7 another account's");
  ASSERT_EQ(::chown(others.c_str(), kOtherUser, kOtherUser), 0);
  const struct {
    const char* label;
    std::function<void()> plant;
    bool taken;
  } cases[] = {
      {"its own",
       [&] {
         fs::copy_file(others, first);
         ASSERT_EQ(::chown(first.c_str(), 0, 0), 0);
       },
       true},
      {"another account's file",
       [&] {
         fs::copy_file(others, first);
         ASSERT_EQ(::chown(first.c_str(), kOtherUser, kOtherUser), 0);
       },
       false},
      {"a hard link to another account's file", [&] { fs::create_hard_link(others, first); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto app = dir.path() / "app";
    c.plant();
    dir.write(folder.lexically_relative(dir.path()) / waiting_document_name(2), "%PDF-1.7 next");
    test::ManualClock clock;
    const auto files = make_disk_intake_files();
    PrintedIntake intake{app, clock, *files};
    std::vector<std::string> taken;
    for (int look = 0; look < 4; ++look, clock.advance(2s)) {
      while (const auto id = intake.look(own)) {
        taken.push_back(test::read_text(app / "printed" / (*id + ".pdf")));
      }
    }
    std::vector<std::string> expected{"%PDF-1.7 next"};
    if (c.taken) expected.insert(expected.begin(), "%PDF-1.7 another account's");
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(folder_names(),
              c.taken ? std::vector<std::string>{} : std::vector<std::string>{std::string(kSetAsideName)});
    struct stat st {};
    ASSERT_EQ(::stat(others.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(test::read_text(others), "%PDF-1.7 another account's");
    for (const auto& leftover : folder_names()) fs::remove(folder / leftover);
    fs::remove_all(app);
  }
}

// The disk's files, passed on; a test's own variant changes one operation.
class DiskFiles : public IntakeFiles {
 public:
  std::optional<std::uint64_t> size(const fs::path& entry) override { return disk_->size(entry); }
  std::optional<FileIdentity> identity(const fs::path& entry) override {
    return disk_->identity(entry);
  }
  bool create_folders(const fs::path& folder) override { return disk_->create_folders(folder); }
  bool exists(const fs::path& path) override { return disk_->exists(path); }
  std::optional<ClaimRecord> remembered(const fs::path& record) override {
    return disk_->remembered(record);
  }
  bool remember(const fs::path& record, const ClaimRecord& claim) override {
    return disk_->remember(record, claim);
  }
  bool forget(const fs::path& record) override { return disk_->forget(record); }
  bool claim(const fs::path& port, const fs::path& claimed) override {
    return disk_->claim(port, claimed);
  }
  std::vector<std::string> waiting(const fs::path& folder) override {
    return disk_->waiting(folder);
  }
  CopyOutcome copy_out(const fs::path& claimed, const fs::path& to, bool owned_only) override {
    return disk_->copy_out(claimed, to, owned_only);
  }
  bool give_back(const fs::path& claimed, const fs::path& port) override {
    return disk_->give_back(claimed, port);
  }
  void set_aside(const fs::path& claimed) override { disk_->set_aside(claimed); }
  bool remove(const fs::path& file) override { return disk_->remove(file); }

 private:
  std::unique_ptr<IntakeFiles> disk_ = make_disk_intake_files();
};

// Something happens meanwhile, once: when the intake has copied a document
// out and is about to remove what it copied.
class MeanwhileFiles final : public DiskFiles {
 public:
  explicit MeanwhileFiles(std::function<void()> meanwhile) : meanwhile_(std::move(meanwhile)) {}
  bool remove(const fs::path& file) override {
    if (auto once = std::exchange(meanwhile_, nullptr)) once();
    return DiskFiles::remove(file);
  }

 private:
  std::function<void()> meanwhile_;
};

// Two intakes over one account's folder (two programs of one account) and
// our backend's port writer: after one intake has copied a document out,
// and before it removes what it copied, the other takes the next one and
// the writer delivers another. Every job is taken exactly once, and each
// intake takes in print order.
TEST_F(SharedPrintFolder, TwoIntakesAndThePortWriterLoseNoJob) {
  ::chmod(folder.c_str(), 0700);
  const AccountPort own{AccountPort::Kind::own, folder};
  const std::vector<std::string> jobs = {"%PDF-1.7 job X", "%PDF-1.7 job Y", "%PDF-1.7 job Z"};
  const auto deliver = [&](std::size_t i) {
    const auto job = dir.write("job-" + std::to_string(i), jobs[i]);
    const Fd input(::open(job.c_str(), O_RDONLY | O_CLOEXEC));
    return deliver_print_job(input.get(), folder).ok();
  };
  ASSERT_TRUE(deliver(0));
  ASSERT_TRUE(deliver(1));

  test::ManualClock clock_a, clock_b;
  auto disk_a = make_disk_intake_files();
  PrintedIntake a{dir.path() / "a", clock_a, *disk_a};
  const auto a_takes_one = [&] {
    for (int look = 0; look < 3; ++look, clock_a.advance(2s)) {
      if (a.look(own)) return true;
    }
    return false;
  };
  MeanwhileFiles disk_b([&] {
    EXPECT_TRUE(a_takes_one());
    EXPECT_TRUE(deliver(2));
  });
  PrintedIntake b{dir.path() / "b", clock_b, disk_b};
  EXPECT_FALSE(b.look(own));
  clock_b.advance(2s);
  EXPECT_TRUE(b.look(own));
  EXPECT_TRUE(a_takes_one());
  EXPECT_FALSE(a_takes_one()) << "nothing is left to take";

  std::vector<std::string> by_a;
  for (const auto& item : list_printed(dir.path() / "a")) {
    by_a.push_back(test::read_text(dir.path() / "a" / "printed" / (item.id + ".pdf")));
  }
  const auto by_b = list_printed(dir.path() / "b");
  ASSERT_EQ(by_b.size(), 1u);
  EXPECT_EQ(test::read_text(dir.path() / "b" / "printed" / (by_b[0].id + ".pdf")), jobs[0]);
  // Listed newest first.
  EXPECT_EQ(by_a, (std::vector<std::string>{jobs[2], jobs[1]}));
  EXPECT_TRUE(folder_names().empty());
}

// The next start: a new intake over the same folders, a minute later, that
// looks long enough to take whatever it finds.
void start_again_and_look(const fs::path& app_dir, const AccountPort& port) {
  test::ManualClock clock;
  clock.advance(1min);
  const auto files = make_disk_intake_files();
  PrintedIntake restarted{app_dir, clock, *files};
  for (int look = 0; look < 8; ++look) {
    restarted.look(port);
    clock.advance(2s);
  }
}

// Copying out fails once, after `meanwhile`.
class CopyFailsOnce final : public DiskFiles {
 public:
  explicit CopyFailsOnce(std::function<void()> meanwhile) : meanwhile_(std::move(meanwhile)) {}
  CopyOutcome copy_out(const fs::path& claimed, const fs::path& to, bool owned_only) override {
    auto once = std::exchange(meanwhile_, nullptr);
    if (!once) return DiskFiles::copy_out(claimed, to, owned_only);
    once();
    return CopyOutcome::failed;
  }

 private:
  std::function<void()> meanwhile_;
};

// A take-over fails while the next job takes the port name, so the claimed
// document cannot go back; then the program quits. The next start takes both.
TEST_F(SharedPrintFolder, AClaimHeldWhenTheProgramQuitsIsTakenAtTheNextStart) {
  const auto app = dir.path() / "app";
  publish("%PDF-1.7 first");
  {
    CopyFailsOnce files([&] { publish("%PDF-1.7 second"); });
    test::ManualClock clock;
    PrintedIntake intake{app, clock, files};
    EXPECT_FALSE(intake.look(shared));
    clock.advance(2s);
    EXPECT_FALSE(intake.look(shared));
    EXPECT_EQ(folder_names().size(), 2u) << "the claimed document and the next job";
  }
  start_again_and_look(app, shared);
  std::multiset<std::string> taken;
  for (const auto& item : list_printed(app)) {
    taken.insert(test::read_text(app / "printed" / (item.id + ".pdf")));
  }
  EXPECT_EQ(taken, (std::multiset<std::string>{"%PDF-1.7 first", "%PDF-1.7 second"}));
  EXPECT_EQ(folder_names(), std::vector<std::string>{});
}

// A PDF big enough that its copy is written in several chunks (of 8 MiB),
// and no bigger: each step of the kill test writes and reads it several times.
std::string large_pdf() {
  std::string pdf = "%PDF-1.7\n";
  pdf.reserve(20u << 20);
  for (std::uint32_t word = 0; pdf.size() < (20u << 20); ++word) {
    pdf += std::to_string(word * 2654435761u);
    pdf += ' ';
  }
  return pdf;
}

// The process is killed at each point of a take-over; the next start (a new
// intake over the same folders) finishes or undoes what it finds, so that
// each document ends whole in "printed", once, in print order, and the
// folder taken from empty: in earlier versions' shared folder, the port
// file; in the account's own folder, the first of two documents waiting.
TEST_F(SharedPrintFolder, AKillAtAnyStepOfTheTakeOverLeavesEveryDocumentWhole) {
  const std::string document = large_pdf();
  const std::string next = "%PDF-1.7 printed next";
  const std::pair<TakeOverStep, const char*> steps[] = {
      {TakeOverStep::remembered, "remembered"}, {TakeOverStep::claimed, "claimed"},
      {TakeOverStep::copying, "copying"},       {TakeOverStep::copied, "copied"},
      {TakeOverStep::named, "named"},           {TakeOverStep::removed, "removed"},
      {TakeOverStep::forgotten, "forgotten"},
  };
  for (const bool own_folder : {false, true}) {
    ::chmod(folder.c_str(), own_folder ? 0700 : 0777);
    const AccountPort from{own_folder ? AccountPort::Kind::own : AccountPort::Kind::shared, folder};
    for (const auto& [step, label] : steps) {
      SCOPED_TRACE(std::string(own_folder ? "own folder, " : "shared folder, ") + label);
      const auto app = dir.path() / (std::string(own_folder ? "own-" : "shared-") + label);
      std::vector<std::string> expected{document};
      if (own_folder) {
        dir.write(folder.lexically_relative(dir.path()) / waiting_document_name(1001), document);
        dir.write(folder.lexically_relative(dir.path()) / waiting_document_name(1002), next);
        expected.push_back(next);
      } else {
        publish(document);
      }
      int report[2];
      ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(report[0]);
        // Stops where it was told to and tells the test, which kills it there.
        const auto files = make_disk_intake_files([&, stop_at = step](TakeOverStep reached) {
          if (reached != stop_at) return;
          const char byte = 1;
          if (::write(report[1], &byte, 1) != 1) ::_exit(3);
          for (;;) ::pause();
        });
        test::ManualClock clock;
        PrintedIntake intake{app, clock, *files};
        intake.look(from);
        clock.advance(2s);
        intake.look(from);
        ::_exit(0);
      }
      ::close(report[1]);
      pollfd reached{report[0], POLLIN, 0};
      char byte = 0;
      const bool stopped = ::poll(&reached, 1, 120'000) == 1 && ::read(report[0], &byte, 1) == 1;
      ::close(report[0]);
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(stopped && WIFSIGNALED(status)) << "the take-over never reached this step";

      start_again_and_look(app, from);
      // Oldest first: in the order they were taken.
      auto listed = list_printed(app);
      std::sort(listed.begin(), listed.end(),
                [](const PendingPrint& x, const PendingPrint& y) { return x.id < y.id; });
      std::vector<std::string> taken, names;
      for (const auto& item : listed) {
        taken.push_back(test::read_text(app / "printed" / (item.id + ".pdf")));
        names.push_back(item.id + ".pdf");
      }
      EXPECT_TRUE(taken == expected) << "a document lost, cut short, altered or out of order";
      std::sort(names.begin(), names.end());
      EXPECT_EQ(test::names_in(app / "printed"), names) << "something beside the documents";
      EXPECT_EQ(folder_names(), std::vector<std::string>{}) << "left in the folder taken from";
      for (const auto& leftover : folder_names()) fs::remove(folder / leftover);
    }
  }
}

// Several documents wait in the account's own folder, as the backend leaves
// them while the account's program is not running: they are taken one after
// the other, in print order (the port file's name, which earlier versions
// left, first), each look taking the next one once it has settled, and none
// is ever taken twice or lost.
TEST_F(IntakeLook, SeveralWaitingDocumentsAreTakenOneByOneInPrintOrder) {
  const AccountPort own{AccountPort::Kind::own, "/spool"};
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::uint64_t>> waiting;  // name, size
    std::vector<std::uint64_t> taken;                             // sizes, in order
  } cases[] = {
      {"one", {{waiting_document_name(5), 50}}, {50}},
      {"numbered out of the order they were listed",
       {{waiting_document_name(30), 3}, {waiting_document_name(4), 1}, {waiting_document_name(10), 2}},
       {1, 2, 3}},
      {"the port file of earlier versions first",
       {{waiting_document_name(1), 2}, {"pellcove-print.pdf", 1}}, {1, 2}},
      {"anything else in the folder is no waiting document",
       {{".pellcove-job-1.tmp", 7}, {"pellcove-print-1.pdf", 8}, {"notes.pdf", 9},
        {waiting_document_name(2), 1}},
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFiles fresh;
    for (const auto& [name, size] : c.waiting) fresh.files[fs::path("/spool") / name] = size;
    PrintedIntake subject{kApp, clock, fresh};
    at(0ms);
    EXPECT_FALSE(subject.look(own)) << "nothing is taken before it settled";
    at(2s);
    std::vector<std::uint64_t> taken;
    std::set<std::string> ids;
    while (const auto id = subject.look(own)) {
      taken.push_back(fresh.files.at(kPrinted / (*id + ".pdf")));
      ids.insert(*id);
      ASSERT_LE(taken.size(), c.waiting.size());
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(ids.size(), taken.size()) << "an id given twice";
    EXPECT_TRUE(fresh.waiting("/spool").empty());
  }
}

// A document that lands while others are taken waits its own settle.
TEST_F(IntakeLook, ADocumentThatLandsLaterWaitsItsOwnSettle) {
  const AccountPort own{AccountPort::Kind::own, "/spool"};
  files.files[fs::path("/spool") / waiting_document_name(1)] = 1;
  at(0ms);
  EXPECT_FALSE(intake.look(own));
  files.files[fs::path("/spool") / waiting_document_name(2)] = 2;
  at(2000ms);
  ASSERT_TRUE(intake.look(own));
  EXPECT_FALSE(intake.look(own));
  at(3999ms);
  EXPECT_FALSE(intake.look(own));
  at(4000ms);
  const auto id = intake.look(own);
  ASSERT_TRUE(id);
  EXPECT_EQ(files.files.at(kPrinted / (*id + ".pdf")), 2u);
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
