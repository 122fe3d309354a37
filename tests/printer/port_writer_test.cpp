#include "printer/port_writer.hpp"

#include <cups/backend.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include "core/fd.hpp"
#include "printer/account_folder.hpp"
#include "printer/cups_printer.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The port writer runs as the account that printed, in that account's own
// folder under the print folder.
class PortWriter : public testing::Test {
 protected:
  TempDir temp;
  std::filesystem::path print = temp.path() / "Print";
  std::filesystem::path folder = print / "account";
  std::filesystem::path job = temp.write("job.pdf", "%PDF-1.4 the whole job %%EOF\n");
  std::atomic<bool> cancel{false};
  PortWriterHooks hooks{[this] { return cancel.load(); }};

  void SetUp() override {
    std::filesystem::create_directory(print);
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }

  Result<std::string> deliver() {
    const Fd input(::open(job.c_str(), O_RDONLY | O_CLOEXEC));
    return deliver_print_job(input.get(), folder, hooks);
  }
  // The names in the account's folder.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(PortWriter, JobLandsWholeAndOnlyForTheAccount) {
  ::umask(0);
  const auto done = deliver();
  ::umask(022);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(names(), std::vector<std::string>{*done});
  EXPECT_TRUE(print_order_of(*done));
  const auto port = folder / *done;
  EXPECT_EQ(test::read_text(port), "%PDF-1.4 the whole job %%EOF\n");
  struct stat info {};
  ASSERT_EQ(::stat(port.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_nlink, 1u);
}

// Never waiting for the account's program: however many documents wait
// (and whatever holds a waiting name), the job lands at once under a name
// of its own that comes after all of them, and nothing is replaced.
TEST_F(PortWriter, EveryJobWaitsUnderANameOfItsOwnAfterThoseWaiting) {
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto victim = temp.write("victim", "keep");
  const struct {
    const char* name;
    std::vector<std::string> waiting;  // already there, in print order
    bool link = false;                 // the last of them is a link
  } cases[] = {
      {"nothing waiting", {}},
      {"the port file an earlier version left", {"pellcove-print.pdf"}},
      {"several waiting", {waiting_document_name(1), waiting_document_name(2), waiting_document_name(3)}},
      // The clock set back since: the order of printing still holds.
      {"one numbered after now", {waiting_document_name(now_us + 3'600'000'000)}},
      {"a link under a waiting name", {waiting_document_name(now_us + 3'600'000'000)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    SetUp();
    for (const auto& name : c.waiting) {
      if (c.link && &name == &c.waiting.back()) {
        std::filesystem::create_symlink(victim, folder / name);
      } else {
        temp.write(folder.lexically_relative(temp.path()) / name, "%PDF-1.4 waiting " + name);
      }
    }
    std::vector<std::string> delivered;
    for (int i = 0; i < 3; ++i) {
      job = temp.write("job.pdf", "%PDF-1.4 job " + std::to_string(i));
      const auto done = deliver();
      ASSERT_TRUE(done) << done.error().text;
      delivered.push_back(*done);
    }
    auto expected = c.waiting;
    expected.insert(expected.end(), delivered.begin(), delivered.end());
    EXPECT_EQ(in_print_order(names()), expected);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      EXPECT_EQ(test::read_text(folder / delivered[i]), "%PDF-1.4 job " + std::to_string(i));
    }
    for (const auto& name : c.waiting) {
      if (c.link && &name == &c.waiting.back()) {
        EXPECT_TRUE(std::filesystem::is_symlink(folder / name));
      } else {
        EXPECT_EQ(test::read_text(folder / name), "%PDF-1.4 waiting " + name);
      }
    }
    EXPECT_EQ(test::read_text(victim), "keep");
    EXPECT_EQ(names().size(), expected.size()) << "a job file left behind";
  }
}

TEST_F(PortWriter, ACancelledJobLeavesNothing) {
  cancel = true;
  EXPECT_FALSE(deliver());
  EXPECT_TRUE(names().empty());
}

// What stands under the account's name in the print folder. The backend, as
// root, makes a missing folder for the account, moves anything that is not
// the account's own folder into the leftovers (unopened) and makes a fresh
// one, and refuses the account's own folder open to others, which may
// still hold its documents; the writer, as the account, refuses every
// folder but its own closed one. Nothing is written through a link, nor
// into a folder another account owns or may open.
TEST_F(PortWriter, TheAccountsFolderIsItsOwnAndClosedToOthersOrRefused) {
  const bool root = ::geteuid() == 0;
  const LocalAccount account{"account", ::geteuid(), ::getegid()};
  const auto elsewhere = temp.path() / "elsewhere";
  const auto leftovers = print / std::string(kSharedLeftoversName);
  enum class Prepared { kept, made, moved_aside, refused };
  struct Case {
    const char* name;
    std::function<void()> make;
    bool needs_root;
    Prepared prepared;  // the backend's step, as root
    bool delivered;     // the writer, as the account, writes into it
  };
  const Case cases[] = {
      {"its own folder, closed to others", [] {}, false, Prepared::kept, true},
      {"missing", [&] { std::filesystem::remove(folder); }, false, Prepared::made, false},
      {"a link to a folder of its own",
       [&] {
         std::filesystem::remove(folder);
         std::filesystem::create_directory(elsewhere);
         std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);
         std::filesystem::create_directory_symlink(elsewhere, folder);
       },
       true, Prepared::moved_aside, false},
      {"a folder another account owns",
       [&] {
         temp.write("Print/account/pellcove-print.pdf", "%PDF-1.4 the other account's");
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       true, Prepared::moved_aside, false},
      {"a folder others may read", [&] { std::filesystem::permissions(folder, std::filesystem::perms(0755)); },
       false, Prepared::refused, false},
      {"a folder its group may write", [&] { std::filesystem::permissions(folder, std::filesystem::perms(0770)); },
       false, Prepared::refused, false},
      {"a folder others may pass through", [&] { std::filesystem::permissions(folder, std::filesystem::perms(0701)); },
       false, Prepared::refused, false},
      {"a file",
       [&] {
         std::filesystem::remove(folder);
         temp.write("Print/account", "%PDF-1.4 planted");
       },
       true, Prepared::moved_aside, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    std::filesystem::remove_all(print);
    std::filesystem::remove_all(elsewhere);
    SetUp();
    c.make();
    const auto before = mode_of(folder);
    const auto type_before = std::filesystem::symlink_status(folder).type();

    const auto delivered = deliver();
    EXPECT_EQ(delivered.ok(), c.delivered);
    if (!c.delivered) {
      EXPECT_FALSE(std::filesystem::exists(elsewhere) && !std::filesystem::is_empty(elsewhere));
    }
    if (delivered) std::filesystem::remove(folder / *delivered);

    const Fd top(::open(print.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto prepared = prepare_account_folder(top.get(), account);
    EXPECT_EQ(prepared.ok(), c.prepared != Prepared::refused)
        << (prepared ? "" : prepared.error().text);
    if (c.prepared == Prepared::refused) {
      // A refused entry is left exactly as it was.
      EXPECT_EQ(mode_of(folder), before);
      continue;
    }
    EXPECT_EQ(*prepared, c.prepared == Prepared::moved_aside ? "account" : "");
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)));
    EXPECT_EQ(mode_of(folder), 0700u);
    if (c.prepared == Prepared::moved_aside) {
      // Moved whole and unopened, where only root opens; a fresh folder made.
      EXPECT_EQ(std::filesystem::symlink_status(leftovers / "account").type(), type_before);
      EXPECT_EQ(mode_of(leftovers), 0700u);
      EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
    EXPECT_TRUE(deliver());
  }
}

// Our queue hands every job over as PDF, so anything else was sent raw (or
// is empty): it never takes the port name, where the intake could only set
// it aside.
TEST_F(PortWriter, AJobThatIsNotAPdfIsRefusedAndLeavesNothing) {
  for (const std::string bytes : {"", "%PDF", "hello, sent raw\n", "\x1b%-12345X@PJL %PDF-1.4"}) {
    SCOPED_TRACE(bytes);
    job = temp.write("job.pdf", bytes);
    const auto done = deliver();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, kJobNotPdf);
    EXPECT_TRUE(names().empty());
  }
}

struct BackendRun {
  int status = -1;  // the exit code
  std::string errors;
};

// Our backend as CUPS runs it for a queue whose device names the print
// folder `folder`: job id, user, title, copies, options, then the job's file.
BackendRun run_backend(const TempDir& temp, const std::filesystem::path& job,
                       const std::filesystem::path& folder, const std::string& user) {
  const auto errors = temp.path() / "backend-errors";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = PELLCOVE_TEST_CUPS_BACKEND;
  std::string device = "DEVICE_URI=" + device_uri_for(folder);
  std::vector<std::string> arguments = {program, "7", user, "Report", "1", "", job.string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  char* envp[] = {device.data(), nullptr};
  BackendRun run;
  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp) == 0) {
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.errors = test::read_text(errors);
  return run;
}

// CUPS cancels the job with the backend's message in its state, where the
// user and the administrator see why, and the queue goes on to the next job.
// The backend runs as root (CUPS runs it so, its file being root's, mode
// 0700): here as the account running the test, which must be root.
TEST_F(PortWriter, TheBackendCancelsAJobItCannotDeliverWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "the backend runs as root";
  const auto self = local_account_of(::geteuid());
  ASSERT_TRUE(self);
  std::filesystem::remove(folder);
  const auto own = print / self->name;
  const struct {
    const char* bytes;
    std::string user;
    const char* message;
  } cases[] = {
      {"", self->name, "ERROR: Not a PDF document"},
      {"hello, sent raw\n", self->name, "ERROR: Not a PDF document"},
      {"%PDF-1.4 printed by nobody here\n", "no-such-account-here",
       "ERROR: No local account is named \"no-such-account-here\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    job = temp.write("job.pdf", c.bytes);
    const auto run = run_backend(temp, job, print, c.user);
    EXPECT_EQ(run.status, CUPS_BACKEND_CANCEL);
    EXPECT_TRUE(run.errors.starts_with(c.message)) << run.errors;
    EXPECT_TRUE(!std::filesystem::exists(own) || std::filesystem::is_empty(own));
  }
  job = temp.write("job.pdf", "%PDF-1.4 the next job\n");
  const auto run = run_backend(temp, job, print, self->name);
  EXPECT_EQ(run.status, CUPS_BACKEND_OK) << run.errors;
  const auto waiting = in_print_order(test::names_in(own));
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(test::read_text(own / waiting[0]), "%PDF-1.4 the next job\n");
  EXPECT_EQ(mode_of(own / waiting[0]), 0600u);
  EXPECT_EQ(mode_of(own), 0700u);
}

// What has the account's name in the print folder but is not the account's
// folder (a renamed or removed account's, a link) is moved by the backend,
// unopened, into the leftovers, and the job lands in a fresh folder; the
// account's own folder open to others, which the account itself opened, is
// never written into nor changed: that job is cancelled with the reason.
TEST_F(PortWriter, TheBackendMovesAsideWhatIsNotTheAccountsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the backend runs as root";
  const auto self = local_account_of(::geteuid());
  ASSERT_TRUE(self);
  const auto own = print / self->name;
  const auto elsewhere = temp.path() / "elsewhere";
  const auto leftovers = print / std::string(kSharedLeftoversName);
  const struct {
    const char* name;
    std::function<void()> make;
    bool delivered;
  } cases[] = {
      {"a link",
       [&] {
         std::filesystem::create_directory(elsewhere);
         std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);
         std::filesystem::create_directory_symlink(elsewhere, own);
       },
       true},
      {"another account's folder, a document waiting in it",
       [&] {
         std::filesystem::create_directory(own);
         std::filesystem::permissions(own, std::filesystem::perms::owner_all);
         temp.write(own.lexically_relative(temp.path()) / waiting_document_name(1),
                    "%PDF-1.4 the other account's");
         ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
       },
       true},
      {"its own folder, open to others",
       [&] {
         std::filesystem::create_directory(own);
         std::filesystem::permissions(own, std::filesystem::perms(0755));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(print);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directory(print);
    c.make();
    const auto before = mode_of(own);
    const auto owner_before = test::owner_of(own);
    const auto run = run_backend(temp, job, print, self->name);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "pellcove-print.pdf"));
    EXPECT_TRUE(!std::filesystem::exists(elsewhere) || std::filesystem::is_empty(elsewhere));
    if (!c.delivered) {
      EXPECT_EQ(run.status, CUPS_BACKEND_CANCEL);
      EXPECT_TRUE(run.errors.starts_with("ERROR: No document can be delivered to " + self->name))
          << run.errors;
      EXPECT_EQ(mode_of(own), before);
      EXPECT_TRUE(std::filesystem::is_empty(own));
      continue;
    }
    EXPECT_EQ(run.status, CUPS_BACKEND_OK) << run.errors;
    EXPECT_NE(run.errors.find("WARNING: What had the name " + self->name), std::string::npos)
        << run.errors;
    // The old entry whole where only root opens; the account's document
    // alone in a fresh folder of its own.
    EXPECT_EQ(mode_of(leftovers / self->name), before);
    EXPECT_EQ(test::owner_of(leftovers / self->name), owner_before);
    if (std::filesystem::is_directory(std::filesystem::symlink_status(leftovers / self->name))) {
      EXPECT_EQ(test::read_text(leftovers / self->name / waiting_document_name(1)),
                "%PDF-1.4 the other account's");
    }
    EXPECT_EQ(mode_of(own), 0700u);
    EXPECT_EQ(test::owner_of(own), self->uid);
    const auto waiting = in_print_order(test::names_in(own));
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(test::read_text(own / waiting[0]), "%PDF-1.4 the whole job %%EOF\n");
  }
}

// Until the set-up made it root's, the print folder is shared by every
// account: the backend delivers nothing into it.
TEST_F(PortWriter, TheBackendRefusesAPrintFolderOthersMayWriteIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the backend runs as root";
  const auto self = local_account_of(::geteuid());
  ASSERT_TRUE(self);
  std::filesystem::remove(folder);
  std::filesystem::permissions(print, std::filesystem::perms(0777));
  const auto run = run_backend(temp, job, print, self->name);
  EXPECT_EQ(run.status, CUPS_BACKEND_CANCEL);
  EXPECT_TRUE(run.errors.starts_with("ERROR: The print folder")) << run.errors;
  EXPECT_TRUE(std::filesystem::is_empty(print));
}

// Becoming the account is for good: neither root nor root's groups come back.
TEST(BecomeAccount, LeavesNoWayBackToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become another account";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const LocalAccount nobody{"nobody", 65534, 65534};
    int code = become_account(nobody) ? 0 : 1;
    gid_t groups[4];
    if (code == 0 && (::getuid() != 65534 || ::geteuid() != 65534 || ::getgid() != 65534 ||
                      ::getgroups(4, groups) != 1 || groups[0] != 65534)) {
      code = 2;
    }
    if (code == 0 && (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0)) code = 3;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pellcove
