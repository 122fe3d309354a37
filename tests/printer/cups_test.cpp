// The Linux printer against a real cupsd of the test's own: its own
// configuration, spool, logs and socket under a temporary folder, reached
// through CUPS_SERVER. cupsd needs root to run backends as its own user.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/state.hpp"
#include "platform/clock.hpp"
#include "printed/intake.hpp"
#include "printer/cups_ipp.hpp"
#include "printer/cups_printer.hpp"
#include "printer/cups_setup.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"
#include "support/waiting.hpp"

extern char** environ;

namespace pellcove {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kSystemServerBin = "/usr/lib/cups";

std::optional<pid_t> spawn(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  return child;
}

int run(const std::vector<std::string>& command) {
  const auto child = spawn(command);
  if (!child) return -1;
  int status = 0;
  ::waitpid(*child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A one-page PDF with a correct cross-reference table.
std::string one_page_pdf() {
  const std::string objects[] = {
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<</Size 4/Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The set-up step as the set-up program runs it, in this process (which is
// root), on the test's places.
class DirectSetup final : public PrinterSetup {
 public:
  explicit DirectSetup(CupsPlaces places) : places_(std::move(places)) {}
  bool run(SetupStep step) override {
    const auto done = apply_setup_step(step, places_);
    if (!done) ADD_FAILURE() << done.error().text;
    return done.ok();
  }

 private:
  CupsPlaces places_;
};

// The administrator's password refused, or the prompt cancelled.
class RefusedSetup final : public PrinterSetup {
 public:
  bool run(SetupStep) override { return false; }
};

struct QueueState {
  std::string device_uri;
  std::string info;
  int state = 0;
  bool accepting = false;
  bool shared = true;
};

std::optional<QueueState> queue_state() {
  auto http = connect_to_cups();
  if (!http) return std::nullopt;
  auto request = queue_request(IPP_OP_GET_PRINTER_ATTRIBUTES, "Pellcove");
  IppMessage response(cupsDoRequest(http.get(), request.release(), "/"));
  if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING) {
    return std::nullopt;
  }
  auto* r = response.get();
  QueueState queue;
  queue.device_uri = ippGetString(ippFindAttribute(r, "device-uri", IPP_TAG_URI), 0, nullptr);
  queue.info = ippGetString(ippFindAttribute(r, "printer-info", IPP_TAG_TEXT), 0, nullptr);
  queue.state = ippGetInteger(ippFindAttribute(r, "printer-state", IPP_TAG_ENUM), 0);
  queue.accepting =
      ippGetBoolean(ippFindAttribute(r, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN), 0);
  queue.shared = ippGetBoolean(ippFindAttribute(r, "printer-is-shared", IPP_TAG_BOOLEAN), 0);
  return queue;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class PrivateCups : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_reason_ = "cupsd runs backends as its own user only when started as root";
      return;
    }
    for (const char* needed : {kCupsd, "/usr/bin/lp", "/usr/lib/cups/filter/pdftopdf"}) {
      if (::access(needed, X_OK) != 0) {
        skip_reason_ = std::string(needed) + " is missing (tools/install-deps.sh installs it)";
        return;
      }
    }
    root_ = new TempDir;
    const auto& root = root_->path();
    // CUPS's own user runs the backend: it must reach the print folder.
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    for (const char* folder : {"conf", "spool/tmp", "cache", "state", "log", "serverbin/backend"}) {
      std::filesystem::create_directories(root / folder);
    }
    for (const char* part : {"filter", "cgi-bin", "daemon", "driver", "monitor", "notifier"}) {
      std::filesystem::create_directory_symlink(std::filesystem::path(kSystemServerBin) / part,
                                                root / "serverbin" / part);
    }
    const std::string r = root.string();
    root_->write("conf/cupsd.conf",
               "Listen " + r + "/cups.sock\n"
               "LogLevel debug\nBrowsing No\nWebInterface No\nDefaultShared No\n"
               "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
               "<Policy default>\n"
               "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer>\n"
               "    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n"
               "  </Limit>\n"
               "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
               "</Policy>\n");
    root_->write("conf/cups-files.conf",
               "SystemGroup root\n"
               "ServerRoot " + r + "/conf\nServerBin " + r + "/serverbin\n"
               "StateDir " + r + "/state\nCacheDir " + r + "/cache\n"
               "RequestRoot " + r + "/spool\nTempDir " + r + "/spool/tmp\n"
               "AccessLog " + r + "/log/access_log\nErrorLog " + r + "/log/error_log\n"
               "PageLog " + r + "/log/page_log\n"
               // Whatever CUPS's environment says, the backend writes where
               // the set-up prepared.
               "SetEnv ProgramData " + r + "/decoy\n");
    ::setenv("CUPS_SERVER", (r + "/cups.sock").c_str(), 1);
    ::setenv("CUPS_STATEDIR", (r + "/state").c_str(), 1);
    ::setenv("ProgramData", (r + "/ProgramData").c_str(), 1);

    cupsd_ = spawn({kCupsd, "-f", "-c", r + "/conf/cupsd.conf", "-s", r + "/conf/cups-files.conf"});
    for (int i = 0; cupsd_ && i < 200; ++i) {
      if (connect_to_cups()) return;
      int status = 0;
      if (::waitpid(*cupsd_, &status, WNOHANG) == *cupsd_) break;
      std::this_thread::sleep_for(50ms);
    }
    start_failure_ = "cupsd did not start; its log:\n" + test::read_text(root / "log/error_log");
  }

  static void TearDownTestSuite() {
    if (cupsd_) {
      ::kill(*cupsd_, SIGTERM);
      ::waitpid(*cupsd_, nullptr, 0);
    }
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << "no private cupsd: " << skip_reason_;
    ASSERT_TRUE(start_failure_.empty()) << start_failure_;
  }

  void TearDown() override {
    if (!skip_reason_.empty() || !start_failure_.empty()) return;
    EXPECT_TRUE(apply_setup_step(SetupStep::remove, places()));
  }

  static std::filesystem::path root() { return root_->path(); }
  static CupsPlaces places() {
    return {PELLCOVE_TEST_CUPS_BACKEND, root() / "serverbin/backend", PELLCOVE_TEST_PPD,
            print_folder()};
  }
  static std::filesystem::path backend() { return root() / "serverbin/backend/pellcove"; }

  std::string error_log() const { return test::read_text(root() / "log/error_log"); }

  static inline TempDir* root_ = nullptr;
  static inline std::optional<pid_t> cupsd_;
  static inline std::string skip_reason_;
  static inline std::string start_failure_;
};

TEST_F(PrivateCups, InstallPrintToItAndRemove) {
  PrinterServices services{std::make_shared<CupsPrinter>(std::make_shared<DirectSetup>(places()))};
  EXPECT_EQ(test::text_of(printer_status(services)), "false");

  const auto installed = install_printer(services);
  ASSERT_TRUE(installed.ok()) << test::text_of(installed);
  EXPECT_EQ(test::text_of(installed), "true");
  EXPECT_EQ(test::text_of(printer_status(services)), "true");
  const auto queue = queue_state();
  ASSERT_TRUE(queue);
  EXPECT_EQ(print_folder_of(queue->device_uri), print_folder()) << queue->device_uri;
  EXPECT_EQ(queue->state, IPP_PSTATE_IDLE);
  EXPECT_TRUE(queue->accepting);
  EXPECT_FALSE(queue->shared);
  EXPECT_EQ(mode_of(backend()), 0755u);
  EXPECT_EQ(mode_of(print_folder()), 0777u);
  // Running it again is harmless.
  EXPECT_EQ(test::text_of(install_printer(services)), "true");

  const auto document = root_->write("return.pdf", one_page_pdf());
  ASSERT_EQ(run({"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0);
  for (int i = 0; i < 600 && !std::filesystem::exists(port_file_path()); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(port_file_path())) << error_log();
  const std::string printed = test::read_text(port_file_path());
  EXPECT_TRUE(printed.starts_with("%PDF-")) << printed.substr(0, 20);
  EXPECT_NE(printed.find("%%EOF", printed.size() - 8), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(print_folder()), {}), 1)
      << "only the port file is left in the print folder";

  // The intake takes it as it takes every printed document.
  test::ManualClock clock;
  auto files = make_disk_intake_files();
  const auto app_dir = root() / "app";
  PrintedIntake intake(app_dir, clock, *files);
  EXPECT_FALSE(intake.look(port_file_path()));
  clock.advance(kPrintSettleTime);
  const auto id = intake.look(port_file_path());
  ASSERT_TRUE(id);
  const auto listed = list_printed(app_dir);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, *id);
  EXPECT_EQ(listed[0].bytes, printed.size());

  const auto removed = remove_printer(services);
  ASSERT_TRUE(removed.ok()) << test::text_of(removed);
  EXPECT_EQ(test::text_of(removed), "false");
  EXPECT_EQ(test::text_of(printer_status(services)), "false");
  EXPECT_FALSE(std::filesystem::exists(backend()));
  EXPECT_TRUE(std::filesystem::is_directory(print_folder()));
}

TEST_F(PrivateCups, RefusedElevationAnswersSetupFailedAndChangesNothing) {
  PrinterServices refused{std::make_shared<CupsPrinter>(std::make_shared<RefusedSetup>())};
  const auto install = install_printer(refused);
  EXPECT_FALSE(install.ok());
  EXPECT_EQ(test::text_of(install), "printer_setup_failed");
  EXPECT_FALSE(queue_state());
  EXPECT_FALSE(std::filesystem::exists(backend()));

  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  const auto remove = remove_printer(refused);
  EXPECT_FALSE(remove.ok());
  EXPECT_EQ(test::text_of(remove), "printer_setup_failed");
  EXPECT_TRUE(queue_state());
  EXPECT_TRUE(std::filesystem::exists(backend()));
}

TEST_F(PrivateCups, TheBackendStaysWhileAnotherQueueUsesIt) {
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  ASSERT_EQ(run({"/usr/sbin/lpadmin", "-p", "Other", "-v", "pellcove:/", "-m", "raw"}), 0)
      << error_log();
  ASSERT_TRUE(apply_setup_step(SetupStep::remove, places()));
  EXPECT_FALSE(queue_state());
  EXPECT_TRUE(std::filesystem::exists(backend()));
  ASSERT_EQ(run({"/usr/sbin/lpadmin", "-x", "Other"}), 0);
}

struct JobState {
  int id = 0;
  int state = 0;
  std::string message;
};

// The queue's newest job, finished or not.
std::optional<JobState> newest_job() {
  auto http = connect_to_cups();
  if (!http) return std::nullopt;
  auto request = queue_request(IPP_OP_GET_JOBS, "Pellcove");
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  static const char* const wanted[] = {"job-id", "job-state", "job-printer-state-message"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(wanted)), nullptr, wanted);
  IppMessage response(cupsDoRequest(http.get(), request.release(), "/"));
  if (!response) return std::nullopt;
  std::optional<JobState> newest;
  JobState job;
  const auto keep = [&] {
    if (job.id != 0 && (!newest || job.id > newest->id)) newest = job;
    job = {};
  };
  for (auto* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    const char* name = ippGetName(a);
    if (!name) {
      keep();
      continue;
    }
    const std::string_view n = name;
    if (n == "job-id") job.id = ippGetInteger(a, 0);
    if (n == "job-state") job.state = ippGetInteger(a, 0);
    if (n == "job-printer-state-message") job.message = ippGetString(a, 0, nullptr);
  }
  keep();
  return newest;
}

// A job sent raw is not a PDF: CUPS cancels it with the backend's reason in
// its state, the queue is neither stopped nor held, and the next job lands.
TEST_F(PrivateCups, AJobSentRawIsCancelledWithItsReasonAndTheQueueGoesOn) {
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  const auto text = root_->write("notes.txt", "plain text, sent raw\n");
  ASSERT_EQ(run({"/usr/bin/lp", "-d", "Pellcove", "-o", "raw", text.string()}), 0);
  std::optional<JobState> job;
  ASSERT_TRUE(test::eventually([&] {
    job = newest_job();
    return job && job->state >= IPP_JSTATE_STOPPED;
  }, 60s)) << error_log();
  EXPECT_EQ(job->state, IPP_JSTATE_CANCELED);
  EXPECT_NE(job->message.find("Not a PDF document"), std::string::npos) << job->message;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(port_file_path())));
  const auto queue = queue_state();
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->accepting);
  EXPECT_NE(queue->state, IPP_PSTATE_STOPPED);

  const auto document = root_->write("return.pdf", one_page_pdf());
  ASSERT_EQ(run({"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0);
  EXPECT_TRUE(test::eventually([] { return std::filesystem::exists(port_file_path()); }, 60s))
      << error_log();
  std::filesystem::remove(port_file_path());
}

// Like the printer on Windows: an install adds nothing to a queue of that
// name, the administrator's own included.
TEST_F(PrivateCups, InstallLeavesAnExistingQueueOfThatNameAsItIs) {
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  ASSERT_EQ(run({"/usr/sbin/lpadmin", "-x", "Pellcove"}), 0) << error_log();
  ASSERT_EQ(run({"/usr/sbin/lpadmin", "-p", "Pellcove", "-v", "pellcove:/", "-D", "Front desk",
                 "-m", "raw"}),
            0)
      << error_log();
  const auto before = queue_state();
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->accepting);

  PrinterServices services{std::make_shared<CupsPrinter>(std::make_shared<DirectSetup>(places()))};
  EXPECT_EQ(test::text_of(install_printer(services)), "true");
  const auto after = queue_state();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->device_uri, "pellcove:/");
  EXPECT_EQ(after->info, "Front desk");
  EXPECT_FALSE(after->accepting);
  EXPECT_EQ(after->state, before->state);
}

// The removal (the package's removal runs it too) takes away only a queue on
// our backend: an administrator's own queue of that name on another device
// stays as it is, and our backend, which no queue uses then, goes.
TEST_F(PrivateCups, RemoveLeavesAQueueOfThatNameOnAnotherDevice) {
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  ASSERT_EQ(run({"/usr/sbin/lpadmin", "-x", "Pellcove"}), 0) << error_log();
  ASSERT_EQ(run({"/usr/sbin/lpadmin", "-p", "Pellcove", "-v", "file:///dev/null", "-D",
                 "Front desk", "-m", "raw"}),
            0)
      << error_log();

  const auto removed = apply_setup_step(SetupStep::remove, places());
  const auto after = queue_state();
  const bool backend_left = std::filesystem::exists(backend());
  run({"/usr/sbin/lpadmin", "-x", "Pellcove"});

  EXPECT_TRUE(removed) << removed.error().text;
  ASSERT_TRUE(after);
  EXPECT_EQ(after->device_uri, "file:///dev/null");
  EXPECT_EQ(after->info, "Front desk");
  EXPECT_FALSE(backend_left);
}

TEST(ElevatedHelper, AnswersWhetherTheProgramRanAndSucceeded) {
  if (::geteuid() != 0) GTEST_SKIP() << "as a user this asks for a password through pkexec";
  const struct {
    const char* helper;
    bool ok;
  } cases[] = {{"/bin/true", true}, {"/bin/false", false}, {"/nonexistent/helper", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ElevatedHelper(c.helper).run(SetupStep::install), c.ok) << c.helper;
  }
}

TEST(PrinterSetupProgram, TakesExactlyOneKnownArgument) {
  const std::string program = PELLCOVE_TEST_SETUP_PROGRAM;
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"bogus"}, {"install", "--prefix=/tmp"}, {"--help"}}) {
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(run(command), 2) << testing::PrintToString(arguments);
  }
}

TEST(CupsPrinter, WithoutAReachableCupsTheQueueReadsAsAbsent) {
  ScopedEnv server("CUPS_SERVER", "/nonexistent/cups.sock");
  EXPECT_FALSE(cups_queue_exists());
}

}  // namespace
}  // namespace pellcove
