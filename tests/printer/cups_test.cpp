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
#include <fstream>
#include <sstream>
#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "core/state.hpp"
#include "platform/clock.hpp"
#include "printed/intake.hpp"
#include "printer/account_folder.hpp"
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

// A one-page PDF with a correct cross-reference table, its title `title`.
std::string one_page_pdf(const std::string& title = "Return") {
  const std::string objects[] = {
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>",
      "<</Title(" + title + ")>>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<</Size 5/Root 1 0 R/Info 4 0 R>>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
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
  std::string op_policy;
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
  const char* policy =
      ippGetString(ippFindAttribute(r, "printer-op-policy", IPP_TAG_NAME), 0, nullptr);
  queue.op_policy = policy ? policy : "";
  return queue;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Whether no process runs as `uid`: the backend runs as the account that
// printed until it ends, a little after its document landed, and an
// account with a process can be neither renamed nor removed.
bool no_process_of(uid_t uid) {
  // Its status, not the folder's owner: a process that changed its user is
  // not dumpable, and its folder in /proc is root's.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream ids(line.substr(4));
      uid_t id = 0;
      while (ids >> id) {
        if (id == uid) return false;
      }
      break;
    }
  }
  return true;
}

// Local accounts made for one test and taken away after it, each with a
// group of its own.
class ThrowawayAccounts {
 public:
  explicit ThrowawayAccounts(int count) {
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      return;
    }
    // Never a name an earlier test of this run had: its folder may be left.
    static int made_before = 0;
    for (int i = 0; i < count; ++i) {
      const std::string name = "pcvt" + std::to_string(::getpid()) + "x" + std::to_string(made_before++);
      if (run({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
               "/usr/sbin/nologin", "--user-group", name}) != 0) {
        return;
      }
      made_.push_back(name);
      const auto account = local_account_named(name);
      if (!account) return;
      accounts_.push_back(*account);
    }
  }
  ~ThrowawayAccounts() {
    for (const auto& account : accounts_) test::eventually([&] { return no_process_of(account.uid); }, 60s);
    for (const auto& name : made_) run({"/usr/sbin/userdel", name});
  }
  bool ready(int count) const { return static_cast<int>(accounts_.size()) == count; }
  const LocalAccount& operator[](std::size_t i) const { return accounts_[i]; }

  // Renames account `i` (its name and its group's, as an administrator
  // does with usermod -l) and makes a new account, with a user id of its
  // own, under the old name; false when that fails.
  bool rename_and_reuse(std::size_t i) {
    const std::string old_name = made_[i];
    const std::string new_name = old_name + "r";
    test::eventually([&] { return no_process_of(accounts_[i].uid); }, 60s);
    if (run({"/usr/sbin/usermod", "-l", new_name, old_name}) != 0) return false;
    made_[i] = new_name;
    if (run({"/usr/sbin/groupmod", "-n", new_name, old_name}) != 0) return false;
    const auto renamed = local_account_named(new_name);
    if (!renamed) return false;
    accounts_[i] = *renamed;
    if (run({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
             "/usr/sbin/nologin", "--user-group", old_name}) != 0) {
      return false;
    }
    made_.push_back(old_name);
    const auto reused = local_account_named(old_name);
    if (!reused) return false;
    accounts_.push_back(*reused);
    return true;
  }

 private:
  std::vector<std::string> made_;
  std::vector<LocalAccount> accounts_;
};

// `command` run as `account` alone (its user, its group, no other group),
// ended after a minute should it ask for anything.
int run_as(const LocalAccount& account, const std::vector<std::string>& command) {
  std::vector<std::string> full{"/usr/bin/timeout", "60", "/usr/bin/setpriv",
                                "--reuid=" + std::to_string(account.uid),
                                "--regid=" + std::to_string(account.gid), "--clear-groups"};
  full.insert(full.end(), command.begin(), command.end());
  return run(full);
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
               "</Policy>\n"
               // As Debian's own cupsd.conf has it.
               "<Policy authenticated>\n"
               "  <Limit Create-Job Print-Job Print-URI Validate-Job>\n"
               "    AuthType Default\n    Order deny,allow\n"
               "  </Limit>\n"
               "  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs "
               "Set-Job-Attributes Cancel-Job Cancel-My-Jobs Close-Job CUPS-Move-Job "
               "CUPS-Get-Document>\n"
               "    AuthType Default\n    Require user @OWNER @SYSTEM\n    Order deny,allow\n"
               "  </Limit>\n"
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
  // Where the backend puts what `account` prints.
  static std::filesystem::path folder_of(const std::string& account) {
    return print_folder() / account;
  }
  // The documents waiting for `account`, in print order.
  static std::vector<std::string> waiting_for(const std::string& account) {
    return in_print_order(test::names_in(folder_of(account)));
  }
  // The first of them; an empty path when none waits.
  static std::filesystem::path port_of(const std::string& account) {
    const auto waiting = waiting_for(account);
    return waiting.empty() ? std::filesystem::path() : folder_of(account) / waiting.front();
  }
  // This test runs as root, and so do the jobs it prints itself.
  static std::filesystem::path root_port() { return port_of("root"); }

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
  EXPECT_EQ(queue->op_policy, "authenticated");
  // CUPS runs a backend as root when its file is root's with mode 0700.
  EXPECT_EQ(mode_of(backend()), 0700u);
  EXPECT_EQ(test::owner_of(backend()), 0u);
  EXPECT_EQ(mode_of(print_folder()), 0755u);
  EXPECT_EQ(test::owner_of(print_folder()), 0u);
  // Running it again is harmless.
  EXPECT_EQ(test::text_of(install_printer(services)), "true");

  const auto document = root_->write("return.pdf", one_page_pdf());
  ASSERT_EQ(run({"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0);
  for (int i = 0; i < 600 && !std::filesystem::exists(root_port()); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(root_port())) << error_log();
  const std::string printed = test::read_text(root_port());
  EXPECT_TRUE(printed.starts_with("%PDF-")) << printed.substr(0, 20);
  EXPECT_NE(printed.find("%%EOF", printed.size() - 8), std::string::npos);
  EXPECT_EQ(mode_of(root_port()), 0600u);
  EXPECT_EQ(mode_of(folder_of("root")), 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_of("root")), {}), 1)
      << "only the port file is left in the account's folder";

  // The intake takes it as it takes every printed document.
  test::ManualClock clock;
  auto files = make_disk_intake_files();
  const auto app_dir = root() / "app";
  PrintedIntake intake(app_dir, clock, *files);
  const AccountPort own{AccountPort::Kind::own, folder_of("root")};
  EXPECT_FALSE(intake.look(own));
  clock.advance(kPrintSettleTime);
  const auto id = intake.look(own);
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

// The newest job once it has ended (stopped, cancelled, aborted or done);
// nothing when it has not within a minute.
std::optional<JobState> newest_job_once_ended() {
  std::optional<JobState> job;
  const bool ended = test::eventually([&] {
    job = newest_job();
    return job && job->state >= IPP_JSTATE_STOPPED;
  }, 60s);
  return ended ? job : std::nullopt;
}

// A job sent raw is not a PDF: CUPS cancels it with the backend's reason in
// its state, the queue is neither stopped nor held, and the next job lands.
TEST_F(PrivateCups, AJobSentRawIsCancelledWithItsReasonAndTheQueueGoesOn) {
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  const auto text = root_->write("notes.txt", "plain text, sent raw\n");
  ASSERT_EQ(run({"/usr/bin/lp", "-d", "Pellcove", "-o", "raw", text.string()}), 0);
  const auto job = newest_job_once_ended();
  ASSERT_TRUE(job) << error_log();
  EXPECT_EQ(job->state, IPP_JSTATE_CANCELED);
  EXPECT_NE(job->message.find("Not a PDF document"), std::string::npos) << job->message;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_port())));
  const auto queue = queue_state();
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->accepting);
  EXPECT_NE(queue->state, IPP_PSTATE_STOPPED);

  const auto document = root_->write("return.pdf", one_page_pdf());
  ASSERT_EQ(run({"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0);
  EXPECT_TRUE(test::eventually([] { return std::filesystem::exists(root_port()); }, 60s))
      << error_log();
  std::filesystem::remove(root_port());
}

// Like the printer on Windows: an install adds nothing to a queue of that
// name, the administrator's own included; one on our backend only gets the
// policy that keeps accounts from printing in each other's names, and is
// enabled and made to accept jobs.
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
  EXPECT_TRUE(after->accepting);
  EXPECT_NE(after->state, IPP_PSTATE_STOPPED);
  EXPECT_EQ(after->op_policy, "authenticated");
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

// What one account prints reaches that account alone: its own folder, which
// no other account may open, and which no other account can plant into,
// neither by writing there nor by printing in its name.
TEST_F(PrivateCups, EachAccountsDocumentsReachOnlyThatAccount) {
  ThrowawayAccounts accounts(2);
  if (!accounts.ready(2)) GTEST_SKIP() << "no throwaway accounts (useradd and setpriv)";
  const LocalAccount& alice = accounts[0];
  const LocalAccount& bob = accounts[1];
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));

  constexpr int kEach = 3;
  for (int i = 0; i < kEach; ++i) {
    for (const auto* account : {&alice, &bob}) {
      const std::string title = account->name + "-" + std::to_string(i);
      const auto document = root_->write(title + ".pdf", one_page_pdf(title));
      ASSERT_EQ(run_as(*account, {"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0)
          << error_log();
    }
  }

  // Each waiting document is taken away, in print order, as the account's
  // program would, once it was checked.
  std::map<std::string, std::vector<std::string>> received;
  bool checked_bob_against_alice = false;
  const auto take = [&](const LocalAccount& account, const LocalAccount& other) {
    const auto port = port_of(account.name);
    if (!std::filesystem::exists(port)) return;
    EXPECT_EQ(test::owner_of(port), account.uid);
    EXPECT_EQ(mode_of(port), 0600u);
    EXPECT_EQ(test::owner_of(port.parent_path()), account.uid);
    EXPECT_EQ(mode_of(port.parent_path()), 0700u);
    if (!checked_bob_against_alice && &account == &alice) {
      // Another account can neither read the waiting document nor plant one
      // in its place or beside it, nor make an entry of its own at the top.
      const auto planted = root_->write("planted.pdf", one_page_pdf("planted"));
      EXPECT_NE(run_as(other, {"/bin/cat", port.string()}), 0);
      EXPECT_NE(run_as(other, {"/bin/cp", planted.string(), port.string()}), 0);
      EXPECT_NE(run_as(other, {"/bin/cp", planted.string(),
                               (port.parent_path() / "another.pdf").string()}),
                0);
      EXPECT_NE(run_as(other, {"/bin/cp", planted.string(),
                               (print_folder() / "pellcove-print.pdf").string()}),
                0);
      EXPECT_NE(run_as(other, {"/bin/mkdir", (print_folder() / "planted").string()}), 0);
      EXPECT_NE(locate_account_port(print_folder(), other).folder, port.parent_path());
      checked_bob_against_alice = true;
    }
    const std::string text = test::read_text(port);
    EXPECT_TRUE(text.starts_with("%PDF-"));
    for (int i = 0; i < kEach; ++i) {
      for (const auto* someone : {&alice, &bob}) {
        const std::string title = someone->name + "-" + std::to_string(i);
        if (text.find("(" + title + ")") != std::string::npos) received[account.name].push_back(title);
      }
    }
    std::filesystem::remove(port);
  };
  const bool all = test::eventually([&] {
    take(alice, bob);
    take(bob, alice);
    return received[alice.name].size() + received[bob.name].size() >= 2 * kEach;
  }, 120s);
  ASSERT_TRUE(all) << error_log();
  EXPECT_TRUE(checked_bob_against_alice);
  for (const auto* account : {&alice, &bob}) {
    std::vector<std::string> expected;
    for (int i = 0; i < kEach; ++i) expected.push_back(account->name + "-" + std::to_string(i));
    EXPECT_EQ(received[account->name], expected) << account->name;
  }
}

// With the queue's authenticated policy a job's user is the account that
// sent it: printing in another account's name is refused, and no job is made.
TEST_F(PrivateCups, PrintingInAnotherAccountsNameIsRefused) {
  ThrowawayAccounts accounts(2);
  if (!accounts.ready(2)) GTEST_SKIP() << "no throwaway accounts (useradd and setpriv)";
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  const auto before = newest_job();
  const auto document = root_->write("forged.pdf", one_page_pdf("forged"));
  EXPECT_NE(run_as(accounts[1], {"/usr/bin/lp", "-U", accounts[0].name, "-d", "Pellcove",
                                 document.string()}),
            0);
  const auto after = newest_job();
  EXPECT_EQ(after ? after->id : 0, before ? before->id : 0) << "a job was made";
  EXPECT_FALSE(std::filesystem::exists(print_folder() / accounts[0].name));

  // In its own name the same account prints.
  ASSERT_EQ(run_as(accounts[1], {"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0)
      << error_log();
  EXPECT_TRUE(test::eventually([&] { return !waiting_for(accounts[1].name).empty(); },
                               60s))
      << error_log();
}

// A job whose user has no local account (sent in that name where a queue's
// policy lets the sender choose it) is cancelled, with the reason in its
// state, and the queue goes on.
TEST_F(PrivateCups, AJobFromAUserWithNoLocalAccountIsCancelledWithItsReason) {
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  ASSERT_EQ(run({"/usr/sbin/lpadmin", "-p", "Pellcove", "-o", "printer-op-policy=default"}), 0)
      << error_log();
  const auto document = root_->write("ghost.pdf", one_page_pdf("ghost"));
  ASSERT_EQ(run({"/usr/bin/lp", "-U", "no-such-account-here", "-d", "Pellcove",
                 document.string()}),
            0)
      << error_log();
  const auto job = newest_job_once_ended();
  ASSERT_TRUE(job) << error_log();
  EXPECT_EQ(job->state, IPP_JSTATE_CANCELED);
  EXPECT_NE(job->message.find("No local account is named \"no-such-account-here\""),
            std::string::npos)
      << job->message;
  EXPECT_FALSE(std::filesystem::exists(print_folder() / "no-such-account-here"));
  // Where an administrator reads it.
  std::string listed;
  if (FILE* lpstat = ::popen("/usr/bin/lpstat -W completed -l -o Pellcove", "r")) {
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, lpstat)) listed.append(buffer, got);
    ::pclose(lpstat);
  }
  EXPECT_NE(listed.find("No local account is named \"no-such-account-here\""), std::string::npos)
      << listed;
  const auto queue = queue_state();
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->accepting);
  EXPECT_NE(queue->state, IPP_PSTATE_STOPPED);

  ASSERT_EQ(run({"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0);
  EXPECT_TRUE(test::eventually([] { return std::filesystem::exists(root_port()); }, 60s))
      << error_log();
  std::filesystem::remove(root_port());
}

// The set-up run again over what an earlier version made: a queue without
// the policy, a backend CUPS ran as its own user, and a print folder every
// account could write in, with a document still waiting at its shared port
// and the other entries that version left. All of it is brought to the new
// layout; every entry at the top goes, unopened and whole, to the place only
// root opens; nothing of it reaches an account.
TEST_F(PrivateCups, SetUpOverTheSharedLayoutOfEarlierVersions) {
  const auto folder = print_folder();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  const std::string waiting = one_page_pdf("waiting");
  const std::map<std::string, std::string> files = {
      {"pellcove-print.pdf", waiting},
      {".pellcove-job-1234.tmp", "%PDF-1.4 half a job"},
      {".pellcove-claim-0123456789abcdef", "%PDF-1.4 claimed"},
      {".pellcove-set-aside", "not a PDF"},
  };
  for (const auto& [name, bytes] : files) {
    root_->write(folder.lexically_relative(root()) / name, bytes);
    std::filesystem::permissions(folder / name, std::filesystem::perms(0666));
  }
  const auto victim = root_->write("victim", "keep");
  std::filesystem::create_symlink(victim, folder / ".pellcove-job-5678.tmp");
  // A folder planted under root's name by another account.
  std::filesystem::create_directory(folder / "root");
  ASSERT_EQ(::chown((folder / "root").c_str(), 65534, 65534), 0);
  // CUPS takes a device address only when its backend is there.
  std::filesystem::copy_file(PELLCOVE_TEST_CUPS_BACKEND, backend());
  std::filesystem::permissions(backend(), std::filesystem::perms(0755));
  ASSERT_EQ(run({"/usr/sbin/lpadmin", "-p", "Pellcove", "-E", "-v", device_uri_for(folder), "-P",
                 PELLCOVE_TEST_PPD}),
            0)
      << error_log();
  const LocalAccount root_account{"root", 0, 0};
  EXPECT_EQ(locate_account_port(folder, root_account).kind, AccountPort::Kind::refused);

  const auto done = apply_setup_step(SetupStep::install, places());
  ASSERT_TRUE(done) << done.error().text;

  EXPECT_EQ(mode_of(folder), 0755u);
  EXPECT_EQ(test::owner_of(folder), 0u);
  EXPECT_EQ(mode_of(backend()), 0700u);
  const auto queue = queue_state();
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->op_policy, "authenticated");
  const auto place = folder / std::string(kSharedLeftoversName);
  EXPECT_EQ(mode_of(place), 0700u);
  EXPECT_EQ(test::owner_of(place), 0u);
  std::vector<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    top.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(top, std::vector<std::string>{std::string(kSharedLeftoversName)});
  for (const auto& [name, bytes] : files) EXPECT_EQ(test::read_text(place / name), bytes) << name;
  EXPECT_EQ(std::filesystem::read_symlink(place / ".pellcove-job-5678.tmp"), victim);
  EXPECT_EQ(test::read_text(victim), "keep");
  EXPECT_EQ(test::owner_of(place / "root"), 65534u);
  // Nothing of it is any account's now: no account's program takes from there.
  EXPECT_EQ(locate_account_port(folder, root_account).kind, AccountPort::Kind::none);

  // The next job is root's own, in root's own folder. Running the set-up yet
  // again leaves the accounts' folders, and moves only what is new at the
  // top, never over what an earlier run moved.
  const auto document = root_->write("return.pdf", one_page_pdf("after"));
  ASSERT_EQ(run({"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0);
  ASSERT_TRUE(test::eventually([] { return std::filesystem::exists(root_port()); }, 60s))
      << error_log();
  EXPECT_EQ(test::owner_of(folder_of("root")), 0u);
  root_->write(folder.lexically_relative(root()) / "pellcove-print.pdf", "%PDF-1.4 found later");
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  EXPECT_TRUE(std::filesystem::exists(root_port()));
  EXPECT_EQ(test::read_text(place / "pellcove-print.pdf"), waiting);
  EXPECT_EQ(test::read_text(place / "pellcove-print.pdf.2"), "%PDF-1.4 found later");
  EXPECT_FALSE(std::filesystem::exists(folder / "pellcove-print.pdf"));
  std::filesystem::remove(root_port());
}

// The jobs that ended, by id, once every job of the queue has ended;
// nothing when they have not within two minutes.
std::optional<std::map<int, JobState>> all_jobs_once_ended() {
  std::map<int, JobState> jobs;
  const bool ended = test::eventually([&] {
    jobs.clear();
    auto http = connect_to_cups();
    if (!http) return false;
    auto request = queue_request(IPP_OP_GET_JOBS, "Pellcove");
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    static const char* const wanted[] = {"job-id", "job-state"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(wanted)), nullptr, wanted);
    IppMessage response(cupsDoRequest(http.get(), request.release(), "/"));
    if (!response) return false;
    JobState job;
    for (auto* a = ippFirstAttribute(response.get());; a = ippNextAttribute(response.get())) {
      const char* name = a ? ippGetName(a) : nullptr;
      if (!name) {
        if (job.id != 0) jobs[job.id] = job;
        job = {};
        if (!a) break;
        continue;
      }
      if (std::string_view(name) == "job-id") job.id = ippGetInteger(a, 0);
      if (std::string_view(name) == "job-state") job.state = ippGetInteger(a, 0);
    }
    return std::all_of(jobs.begin(), jobs.end(),
                       [](const auto& j) { return j.second.state >= IPP_JSTATE_STOPPED; });
  }, 120s);
  if (!ended) return std::nullopt;
  return jobs;
}

// The titles of the one-page PDFs in `texts`, in their order.
std::vector<std::string> titles_of(const std::vector<std::string>& texts) {
  std::vector<std::string> titles;
  for (const auto& text : texts) {
    // The filters may write the dictionary out again, spaced their own way.
    const auto key = text.find("/Title");
    const auto start = key == std::string::npos ? key : text.find('(', key);
    const auto end = start == std::string::npos ? start : text.find(')', start);
    titles.push_back(end == std::string::npos ? "?" : text.substr(start + 1, end - start - 1));
  }
  return titles;
}

// The account's program, as `account`: takes what waits for it into a
// "printed" folder in `app`, look after look, until nothing is left; the
// texts it took, oldest first.
std::vector<std::string> take_as(const LocalAccount& account, const std::filesystem::path& app) {
  std::filesystem::create_directories(app);
  if (::chown(app.c_str(), account.uid, account.gid) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    if (!become_account(account)) ::_exit(1);
    test::ManualClock clock;
    auto files = make_disk_intake_files();
    PrintedIntake intake(app, clock, *files);
    for (int look = 0; look < 4; ++look, clock.advance(kPrintSettleTime)) {
      while (intake.look(locate_account_port(print_folder(), account))) clock.advance(1s);
    }
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return {};
  }
  auto listed = list_printed(app);
  std::sort(listed.begin(), listed.end(),
            [](const PendingPrint& a, const PendingPrint& b) { return a.id < b.id; });
  std::vector<std::string> texts;
  for (const auto& item : listed) texts.push_back(test::read_text(app / "printed" / (item.id + ".pdf")));
  return texts;
}

// An account prints while its program is not running (signed out, or quit):
// its documents wait in its folder, each under a name of its own, and the
// queue goes on at once. Another account printing meanwhile gets its
// document without waiting for the first account's program; that program,
// started later, takes every waiting document in print order.
TEST_F(PrivateCups, OneAccountsWaitingDocumentsHoldUpNobody) {
  ThrowawayAccounts accounts(2);
  if (!accounts.ready(2)) GTEST_SKIP() << "no throwaway accounts (useradd and setpriv)";
  const LocalAccount& alice = accounts[0];
  const LocalAccount& bob = accounts[1];
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));

  std::vector<std::string> alices;
  for (int i = 0; i < 3; ++i) alices.push_back(alice.name + "-" + std::to_string(i));
  const std::pair<const LocalAccount*, std::string> jobs[] = {
      {&alice, alices[0]}, {&alice, alices[1]}, {&bob, bob.name + "-0"}, {&alice, alices[2]}};
  for (const auto& [account, title] : jobs) {
    const auto document = root_->write(title + ".pdf", one_page_pdf(title));
    ASSERT_EQ(run_as(*account, {"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0)
        << error_log();
  }
  // Every job ends, nobody having taken anything.
  const auto ended = all_jobs_once_ended();
  ASSERT_TRUE(ended) << error_log();
  for (const auto& [id, job] : *ended) EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << "job " << id;
  ASSERT_EQ(waiting_for(bob.name).size(), 1u);
  EXPECT_EQ(titles_of({test::read_text(port_of(bob.name))}), std::vector<std::string>{bob.name + "-0"});
  const auto waiting = waiting_for(alice.name);
  std::vector<std::string> texts;
  for (const auto& name : waiting) {
    EXPECT_EQ(test::owner_of(folder_of(alice.name) / name), alice.uid);
    EXPECT_EQ(mode_of(folder_of(alice.name) / name), 0600u);
    texts.push_back(test::read_text(folder_of(alice.name) / name));
  }
  EXPECT_EQ(titles_of(texts), alices) << "waiting in print order";

  // Alice's program starts: it takes them all, oldest first.
  EXPECT_EQ(titles_of(take_as(alice, root() / "alice-app")), alices);
  EXPECT_TRUE(waiting_for(alice.name).empty());
  EXPECT_EQ(waiting_for(bob.name).size(), 1u) << "nothing of bob's taken";
}

// A backend that cannot run as root (its file not root's alone) stops the
// queue and keeps the job; the set-up's install puts it right, enables the
// queue and makes it accept jobs again, and the held job prints.
TEST_F(PrivateCups, TheInstallStartsAStoppedQueueAndItsHeldJobPrints) {
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  std::filesystem::permissions(backend(), std::filesystem::perms(0755));
  const auto document = root_->write("held.pdf", one_page_pdf("held"));
  ASSERT_EQ(run({"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0);
  ASSERT_TRUE(test::eventually([] {
    const auto queue = queue_state();
    return queue && queue->state == IPP_PSTATE_STOPPED;
  }, 60s)) << error_log();
  ASSERT_EQ(run({"/usr/sbin/cupsreject", "Pellcove"}), 0);
  const auto held = newest_job();
  ASSERT_TRUE(held);
  EXPECT_LT(held->state, IPP_JSTATE_STOPPED) << "the job is kept";
  EXPECT_TRUE(waiting_for("root").empty());

  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  const auto queue = queue_state();
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->accepting);
  EXPECT_NE(queue->state, IPP_PSTATE_STOPPED);
  const auto job = newest_job_once_ended();
  ASSERT_TRUE(job) << error_log();
  EXPECT_EQ(job->id, held->id);
  EXPECT_EQ(job->state, IPP_JSTATE_COMPLETED);
  ASSERT_EQ(waiting_for("root").size(), 1u);
  EXPECT_EQ(titles_of({test::read_text(root_port())}), std::vector<std::string>{"held"});
  std::filesystem::remove(root_port());
}

// In the shared layout of earlier versions an account's folder could be
// made open, and another account could put anything into it: a PDF of its
// own under a waiting name, a hard link to the shared waiting document. The
// set-up keeps no such folder as the account's: it goes whole into the
// leftovers, and the account's next document lands in a fresh folder of its
// own, alone.
TEST_F(PrivateCups, SetUpOverAnOpenFolderUnderAnAccountsName) {
  ThrowawayAccounts accounts(2);
  if (!accounts.ready(2)) GTEST_SKIP() << "no throwaway accounts (useradd and setpriv)";
  const LocalAccount& alice = accounts[0];
  const LocalAccount& bob = accounts[1];
  const auto folder = print_folder();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  const struct {
    const char* name;
    unsigned mode;  // of alice's folder, when the set-up runs
  } cases[] = {{"open to all", 0777}, {"open to its group", 0770}, {"readable by others", 0705}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_of(alice.name));
    // The document waiting at the shared port, as earlier versions left it.
    const auto shared_port = root_->write(folder.lexically_relative(root()) / "pellcove-print.pdf",
                                          one_page_pdf("shared"));
    std::filesystem::permissions(shared_port, std::filesystem::perms(0666));
    ASSERT_EQ(run_as(alice, {"/bin/mkdir", "-m", "777", folder_of(alice.name).string()}), 0);
    const auto planted = root_->write("planted.pdf", one_page_pdf("planted by bob"));
    ASSERT_EQ(run_as(bob, {"/bin/cp", planted.string(),
                           (folder_of(alice.name) / waiting_document_name(1)).string()}),
              0);
    ASSERT_EQ(run_as(bob, {"/bin/ln", shared_port.string(),
                           (folder_of(alice.name) / "pellcove-print.pdf").string()}),
              0);
    ASSERT_EQ(run_as(alice, {"/bin/chmod", std::to_string(c.mode / 64) + std::to_string(c.mode / 8 % 8) +
                                              std::to_string(c.mode % 8),
                             folder_of(alice.name).string()}),
              0);
    const auto before = test::names_in(folder_of(alice.name));

    ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
    const auto place = folder / std::string(kSharedLeftoversName);
    EXPECT_FALSE(std::filesystem::exists(folder_of(alice.name)));
    EXPECT_EQ(locate_account_port(folder, alice).kind, AccountPort::Kind::none);
    // Whole and unopened where only root opens; the latest at its own name.
    auto moved = place / alice.name;
    for (int n = 2; std::filesystem::exists(place / (alice.name + "." + std::to_string(n))); ++n) {
      moved = place / (alice.name + "." + std::to_string(n));
    }
    EXPECT_EQ(test::names_in(moved), before);
    EXPECT_EQ(test::owner_of(moved), alice.uid);

    const auto document = root_->write("alices.pdf", one_page_pdf("alice own"));
    ASSERT_EQ(run_as(alice, {"/usr/bin/lp", "-d", "Pellcove", document.string()}), 0);
    ASSERT_TRUE(test::eventually([&] { return !waiting_for(alice.name).empty(); }, 60s))
        << error_log();
    EXPECT_EQ(mode_of(folder_of(alice.name)), 0700u);
    EXPECT_EQ(test::owner_of(folder_of(alice.name)), alice.uid);
    EXPECT_EQ(titles_of(take_as(alice, root() / ("alice-app-" + std::to_string(c.mode)))),
              std::vector<std::string>{"alice own"});
    // Back to the shared layout for the next case.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
  }
}

// An account is renamed (usermod -l) and a new account gets its old name.
// The new account's jobs are not refused: the backend moves the folder the
// old name's former owner left, unopened, into the leftovers, and makes the
// new account a fresh folder; the new account never sees the renamed one's
// waiting document, which stays whole for the administrator.
TEST_F(PrivateCups, ARenamedAccountsOldNameServesTheNewAccount) {
  ThrowawayAccounts accounts(1);
  if (!accounts.ready(1)) GTEST_SKIP() << "no throwaway accounts (useradd and setpriv)";
  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  const std::string name = accounts[0].name;
  const auto before = root_->write("before.pdf", one_page_pdf("before the rename"));
  ASSERT_EQ(run_as(accounts[0], {"/usr/bin/lp", "-d", "Pellcove", before.string()}), 0);
  ASSERT_TRUE(test::eventually([&] { return !waiting_for(name).empty(); }, 60s)) << error_log();
  const uid_t old_uid = accounts[0].uid;

  ASSERT_TRUE(accounts.rename_and_reuse(0));
  const LocalAccount& renamed = accounts[0];
  const LocalAccount& reused = accounts[1];
  ASSERT_EQ(reused.name, name);
  ASSERT_NE(reused.uid, old_uid);
  const auto after = root_->write("after.pdf", one_page_pdf("the new account"));
  ASSERT_EQ(run_as(reused, {"/usr/bin/lp", "-d", "Pellcove", after.string()}), 0);
  const auto job = newest_job_once_ended();
  ASSERT_TRUE(job) << error_log();
  EXPECT_EQ(job->state, IPP_JSTATE_COMPLETED) << job->message;

  EXPECT_EQ(test::owner_of(folder_of(name)), reused.uid);
  EXPECT_EQ(mode_of(folder_of(name)), 0700u);
  EXPECT_EQ(titles_of(take_as(reused, root() / "reused-app")),
            std::vector<std::string>{"the new account"});
  const auto moved = print_folder() / std::string(kSharedLeftoversName) / name;
  EXPECT_EQ(test::owner_of(moved), old_uid);
  const auto left = in_print_order(test::names_in(moved));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(titles_of({test::read_text(moved / left[0])}),
            std::vector<std::string>{"before the rename"});
  EXPECT_EQ(locate_account_port(print_folder(), renamed).kind, AccountPort::Kind::none);
  // Where an administrator looks for it.
  EXPECT_NE(error_log().find("What had the name " + name), std::string::npos);
}

// Without the policy CUPS could not stop an account from printing in
// another's name: the set-up says so and leaves no queue without it; the
// package's upgrade says so and goes on.
TEST_F(PrivateCups, ACupsWithoutThePolicyIsToldClearly) {
  auto lacking = places();
  lacking.op_policy = "no-such-policy";
  const auto installed = apply_setup_step(SetupStep::install, lacking);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().text.find("CUPS has no operation policy named \"no-such-policy\""),
            std::string::npos)
      << installed.error().text;
  EXPECT_FALSE(queue_state()) << "a queue without the policy was left";

  ASSERT_TRUE(apply_setup_step(SetupStep::install, places()));
  std::vector<std::string> warnings;
  const auto upgraded = apply_setup_step(SetupStep::upgrade, lacking,
                                         [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_TRUE(upgraded);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no operation policy named"), std::string::npos) << warnings[0];
  const auto queue = queue_state();
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->op_policy, "authenticated");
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
