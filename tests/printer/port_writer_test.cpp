#include "printer/port_writer.hpp"

#include <cups/backend.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/fd.hpp"
#include "printer/cups_printer.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

class PortWriter : public testing::Test {
 protected:
  TempDir temp;
  std::filesystem::path folder = temp.path() / "Print";
  std::filesystem::path port = folder / "pellcove-print.pdf";
  std::filesystem::path job = temp.write("job.pdf", "%PDF-1.4 the whole job %%EOF\n");
  std::atomic<int> waits{0};
  std::atomic<bool> cancel{false};
  PortWriterHooks hooks{[this] { return cancel.load(); }, [this] { ++waits; }, 10ms};

  void SetUp() override { std::filesystem::create_directory(folder); }

  Result<void> deliver() {
    const Fd input(::open(job.c_str(), O_RDONLY | O_CLOEXEC));
    return deliver_print_job(input.get(), folder, hooks);
  }
  // Everything in the print folder but the port file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path() != port) names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(PortWriter, JobLandsWholeAndWritableByEveryUser) {
  ::umask(022);
  ASSERT_TRUE(deliver());
  EXPECT_EQ(test::read_text(port), "%PDF-1.4 the whole job %%EOF\n");
  struct stat info {};
  ASSERT_EQ(::stat(port.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(waits, 0);
}

TEST_F(PortWriter, WaitsForTheWaitingDocumentToBeTakenInsteadOfReplacingIt) {
  temp.write("Print/pellcove-print.pdf", "the earlier document");
  std::thread intake([&] {
    while (waits == 0) std::this_thread::sleep_for(1ms);
    // Still the earlier document while the new job waits.
    EXPECT_EQ(test::read_text(port), "the earlier document");
    std::filesystem::rename(port, temp.path() / "taken.pdf");
  });
  ASSERT_TRUE(deliver());
  intake.join();
  EXPECT_EQ(test::read_text(temp.path() / "taken.pdf"), "the earlier document");
  EXPECT_EQ(test::read_text(port), "%PDF-1.4 the whole job %%EOF\n");
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PortWriter, CancelledWhileALinkHoldsThePortNameLeavesEverythingAsItWas) {
  const auto victim = temp.write("victim", "keep");
  std::filesystem::create_symlink(victim, port);
  std::thread canceller([&] {
    while (waits == 0) std::this_thread::sleep_for(1ms);
    cancel = true;
  });
  EXPECT_FALSE(deliver());
  canceller.join();
  EXPECT_EQ(test::read_text(victim), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(port));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PortWriter, APrintFolderThatIsALinkOrMissingIsRefused) {
  const auto elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::remove(folder);
  EXPECT_FALSE(deliver());
  std::filesystem::create_directory_symlink(elsewhere, folder);
  EXPECT_FALSE(deliver());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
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
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(port)));
    EXPECT_TRUE(leftovers().empty());
  }
}

struct BackendRun {
  int status = -1;  // the exit code
  std::string errors;
};

// Our backend as CUPS runs it for a queue whose device names `folder`: job
// id, user, title, copies, options, then the job's file.
BackendRun run_backend(const TempDir& temp, const std::filesystem::path& job,
                       const std::filesystem::path& folder) {
  const auto errors = temp.path() / "backend-errors";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = PELLCOVE_TEST_CUPS_BACKEND;
  std::string device = "DEVICE_URI=" + device_uri_for(folder);
  std::vector<std::string> arguments = {program, "7", "someone", "Report", "1", "", job.string()};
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
TEST_F(PortWriter, TheBackendCancelsAJobThatIsNotAPdfWithTheReason) {
  for (const std::string bytes : {"", "hello, sent raw\n"}) {
    SCOPED_TRACE(bytes);
    job = temp.write("job.pdf", bytes);
    const auto run = run_backend(temp, job, folder);
    EXPECT_EQ(run.status, CUPS_BACKEND_CANCEL);
    EXPECT_TRUE(run.errors.starts_with("ERROR: Not a PDF document")) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(port)));
    EXPECT_TRUE(leftovers().empty());
  }
  job = temp.write("job.pdf", "%PDF-1.4 the next job\n");
  const auto run = run_backend(temp, job, folder);
  EXPECT_EQ(run.status, CUPS_BACKEND_OK) << run.errors;
  EXPECT_EQ(test::read_text(port), "%PDF-1.4 the next job\n");
}

}  // namespace
}  // namespace pellcove
