#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <utility>

#include "api/api_client.hpp"
#include "local_service.hpp"
#include "platform/linux/curl_transport.hpp"
#include "support/doubles.hpp"
#include "support/held_exchange.hpp"
#include "support/share_double.hpp"
#include "support/waiting.hpp"
#include "watcher/ledger.hpp"
#include "watcher/scanner.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

using test::local_month;

// Thrown where a test kills the process: nothing after that point runs.
struct Killed {};

TEST(NameFilter, TakesPdfsAndImagesOnly) {
  for (const char* name : {"scan.pdf", "SCAN.PDF", "photo.Heic", "page.TIFF", "a.tif", "b.jpg",
                           "c.JPEG", "d.png", "archive.tar.pdf", "é.pdf"}) {
    EXPECT_TRUE(is_scan_candidate(name)) << name;
  }
  for (const char* name : {"~$scan.pdf", ".scan.pdf", "scan.pdf.tmp", "scan.pdf.part",
                           "scan.pdf.TMP", "report.docx", "README", ".pdf", "scan.", "pdf",
                           "scan\xFF.pdf"}) {
    EXPECT_FALSE(is_scan_candidate(name)) << name;
  }
}

TEST(RetryDelay, DoublesFromAMinuteUpToThirtyTwo) {
  const std::uint32_t before[] = {0, 1, 2, 3, 4, 5, 6, 50, 4'000'000'000u};
  const seconds expected[] = {60s, 120s, 240s, 480s, 960s, 1920s, 1920s, 1920s, 1920s};
  for (std::size_t i = 0; i < std::size(before); ++i) {
    EXPECT_EQ(retry_delay(before[i]), expected[i]) << before[i];
  }
}

TEST(PassGate, SkipsWhilePausedWithoutFoldersOrWithoutToken) {
  const WatchedFolder folder{"/in", "c1", "Client"};
  test::MemoryCredentialStore store;
  Locked<Config> config;

  config.with([&](Config& c) { c.folders = {folder}; });
  EXPECT_FALSE(pass_gate(config, store)) << "no token";
  store.set_token("tok");
  store.fail_reads = true;
  EXPECT_FALSE(pass_gate(config, store)) << "token unreadable";
  store.fail_reads = false;
  const auto input = pass_gate(config, store);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->folders, std::vector<WatchedFolder>{folder});
  EXPECT_EQ(input->device_token, "tok");

  config.with([&](Config& c) { c.paused = true; });
  EXPECT_FALSE(pass_gate(config, store)) << "paused";
  config.with([&](Config& c) { c.paused = false; c.folders.clear(); });
  EXPECT_FALSE(pass_gate(config, store)) << "no folders";
}

// A locked keyring skips the pass like a missing token, but is no missing
// token: it is asked for when the settings record a pairing, and its token
// is left as it is.
TEST(PassGate, LockedKeyringSkipsAndIsAskedForWhenTheSettingsRecordAPairing) {
  struct Case {
    const char* name;
    bool locked;
    bool settings_paired;
    bool paused;
    bool passes;
    std::vector<UnlockAsk> asks;
  };
  const Case cases[] = {
      {"locked, settings paired", true, true, false, false, {UnlockAsk::on_its_own}},
      {"locked, settings not paired", true, false, false, false, {}},
      {"locked, settings paired, paused", true, true, true, false, {}},
      {"unlocked, settings paired", false, true, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryCredentialStore store;
    store.set_token("tok");
    store.locked = c.locked;
    Locked<Config> config;
    config.with([&](Config& conf) {
      conf.folders = {{"/in", "c1", "Client"}};
      conf.paused = c.paused;
      if (c.settings_paired) conf.device_id = "dev-1";
    });
    EXPECT_EQ(pass_gate(config, store).has_value(), c.passes);
    EXPECT_EQ(store.unlock_asks(), c.asks);
    EXPECT_EQ(store.token(), "tok");
  }
}

// Passes over a temporary folder with a hand-moved clock and a recording
// service.
class Pass : public testing::Test {
 protected:
  struct Upload {
    std::string token, client_id, name, content;
  };

  Pass() {
    fs::create_directories(in_);
    scanner_.emplace(services());
  }

  ScannerServices services() {
    ScannerServices services;
    services.app_dir = app_dir_;
    services.runtime = runtime_;
    services.clock = clock_;
    services.upload = [this](const std::string& token, const std::string& client_id,
                             std::string_view name, OpenedFile file,
                             const std::string& digest) -> Result<void> {
      if (rewritten_.erase(std::string(name)) != 0) return fail(std::string(kContentChanged));
      const std::string content = test::read_from_start(file.fd.get());
      EXPECT_EQ(sha256_hex(content), digest);
      uploads_.push_back({token, client_id, std::string(name), content});
      if (during_upload_) during_upload_(std::string(name));
      if (kill_after_upload_ && uploads_.size() == *kill_after_upload_) throw Killed{};
      if (failures_.empty()) return {};
      auto code = failures_.front();
      if (failures_.size() > 1) failures_.pop_front();  // the last failure repeats
      return fail(std::move(code));
    };
    services.clear_session = [this] { ++sessions_cleared_; };
    services.callbacks.notify_outcome = [this](const ActivityEntry& entry) {
      notified_.push_back(entry);
      // The callback comes before the entry is recorded.
      EXPECT_TRUE(activity().empty() || !(activity().front() == entry));
    };
    services.callbacks.on_signed_out = [this](const std::string& token) {
      signed_out_.push_back(token);
    };
    services.open = [this](const ListedFile& file) -> Result<OpenedFile, int> {
      if (unreadable_.contains(file.name)) return fail(EACCES);
      if (before_open_) before_open_(file);
      auto opened = open_listed_file(file);
      if (after_open_) after_open_(file);
      return opened;
    };
    services.ledger_step = [this](LedgerStep step) {
      steps_.push_back(step);
      if (kill_at_ && kill_at_->first == step && --kill_at_->second == 0) throw Killed{};
    };
    services.filing_step = [this](FilingStep step) {
      if (filing_step_) filing_step_(step);
    };
    services.fold_policy = fold_policy_;
    return services;
  }

  // The scanner sends through the real upload of `api` from now on.
  void send_through(const std::shared_ptr<ApiClient>& api) {
    ScannerServices real = services();
    real.upload = [api](const std::string& device_token, const std::string& client_id,
                        std::string_view name, OpenedFile file, const std::string& digest) {
      return upload_document(*api, device_token, client_id, std::move(file), name, digest);
    };
    real.api = api;
    scanner_.emplace(std::move(real));
  }

  // A new process: nothing of the old one's memory is left.
  void restart() {
    kill_at_.reset();
    kill_after_upload_.reset();
    steps_.clear();
    runtime_ = std::make_shared<RuntimeState>();
    scanner_.emplace(services());
  }

  // A new process over an empty folder and no ledger, for a table's next case.
  void start_afresh() {
    fs::remove_all(app_dir_);
    fs::remove_all(in_);
    fs::create_directories(in_);
    restart();
    uploads_.clear();
  }

  // A file in the watched folder, last written `age` before the clock's now.
  fs::path drop(const std::string& name, std::string_view bytes, nanoseconds age = 10s) {
    const auto path = dir_.write(in_ / name, bytes);
    EXPECT_TRUE(test::set_written(path, clock_->now() - duration_cast<system_clock::duration>(age)));
    return path;
  }

  Scanner::PassEnd pass() { return scanner_->pass(folders_, "device-token"); }

  std::vector<ActivityEntry> activity() { return runtime_->activity.copy(); }

  // Outcomes oldest first, as "file outcome code".
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (const auto& e : activity()) out.insert(out.begin(), e.file + " " + e.outcome + " " + e.code.value_or("-"));
    return out;
  }

  fs::path filed(const std::string& name) const {
    return in_ / "Sent to Pellcove" / local_month(clock_->now()) / name;
  }

  std::optional<FileState> state_of(const std::string& name) { return state_at(in_ / name); }
  std::optional<FileState> state_at(const fs::path& path) {
    return runtime_->file_states.with([&](std::map<std::string, FileState>& states) {
      auto it = states.find(path.string());
      return it == states.end() ? std::nullopt : std::optional<FileState>(it->second);
    });
  }

  // Content entered by an earlier run of the program.
  void sent_before(const std::string& content) {
    SentLedger earlier(app_dir_);
    (void)earlier.refresh();
    ASSERT_TRUE(earlier.enter(sha256_hex(content), "T"));
    ASSERT_TRUE(earlier.fold());
  }

  // The steps in which the ledger was read from disk.
  std::size_t reads() const {
    return static_cast<std::size_t>(std::count_if(steps_.begin(), steps_.end(), [](LedgerStep step) {
      return step == LedgerStep::read_file || step == LedgerStep::read_journal;
    }));
  }

  std::set<std::string> ledger_keys() {
    std::set<std::string> keys;
    for (const auto& [digest, at] : load_ledger(app_dir_).ledger.sent) keys.insert(digest);
    return keys;
  }

  test::TempDir dir_;
  const fs::path app_dir_ = dir_.path() / "app";
  const fs::path in_ = dir_.path() / "in";
  std::vector<WatchedFolder> folders_{{in_.string(), "client-1", "Client A"}};
  std::shared_ptr<RuntimeState> runtime_ = std::make_shared<RuntimeState>();
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::optional<Scanner> scanner_;

  std::deque<std::string> failures_;  // codes the uploads fail with; empty: every upload succeeds
  std::set<std::string> unreadable_;
  std::set<std::string> rewritten_;  // rewritten once between fingerprint and upload
  std::function<void(const ListedFile&)> before_open_;  // between the listing and the read
  std::function<void(const ListedFile&)> after_open_;   // while the file is read and sent
  // Once the upload has read the file, while it waits for the service's answer.
  std::function<void(const std::string& name)> during_upload_;
  // Where the process is killed: at the n-th time a ledger step is passed,
  // or right after the n-th upload returned.
  std::optional<std::pair<LedgerStep, int>> kill_at_;
  std::optional<std::size_t> kill_after_upload_;
  std::vector<LedgerStep> steps_;
  std::function<void(FilingStep)> filing_step_;
  FoldPolicy fold_policy_;
  std::vector<Upload> uploads_;
  std::vector<ActivityEntry> notified_;
  std::vector<std::string> signed_out_;
  int sessions_cleared_ = 0;
};

TEST_F(Pass, SendsASettledScanOnceEntersItAndFilesIt) {
  const auto path = drop("scan.pdf", "%PDF-1.7 scan");
  EXPECT_EQ(pass(), Scanner::PassEnd::finished);
  EXPECT_TRUE(uploads_.empty()) << "first sighting only records the size";

  EXPECT_EQ(pass(), Scanner::PassEnd::finished);
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].token, "device-token");
  EXPECT_EQ(uploads_[0].client_id, "client-1");
  EXPECT_EQ(uploads_[0].name, "scan.pdf");
  EXPECT_EQ(uploads_[0].content, "%PDF-1.7 scan");
  EXPECT_EQ(ledger_keys(), std::set<std::string>{sha256_hex("%PDF-1.7 scan")});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(test::read_text(filed("scan.pdf")), "%PDF-1.7 scan");
  EXPECT_FALSE(state_of("scan.pdf"));

  ASSERT_EQ(activity().size(), 1u);
  const auto entry = activity().front();
  EXPECT_EQ(entry.file, "scan.pdf");
  EXPECT_EQ(entry.client, "Client A");
  EXPECT_EQ(entry.outcome, "sent");
  EXPECT_FALSE(entry.code);
  EXPECT_EQ(entry.at, format_local_rfc3339(clock_->now()));
  EXPECT_EQ(notified_, std::vector<ActivityEntry>{entry});

  pass();
  EXPECT_EQ(uploads_.size(), 1u);
}

TEST_F(Pass, TakesOnlyRegularFilesDirectlyInTheFolder) {
  dir_.write(in_ / "sub" / "inner.pdf", "");
  fs::create_directories(in_ / "folder.pdf");
  const auto outside = dir_.write("elsewhere/target.bin", "linked");
  ASSERT_TRUE(test::set_written(outside, clock_->now() - 10s));
  fs::create_symlink(outside, in_ / "link.pdf");
  fs::create_symlink(in_ / "missing", in_ / "dangling.pdf");
  folders_.insert(folders_.begin(), {(dir_.path() / "no such folder").string(), "x", "X"});

  pass();
  pass();
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].name, "link.pdf");
  EXPECT_EQ(uploads_[0].content, "linked");
  EXPECT_TRUE(fs::exists(in_ / "sub" / "inner.pdf"));
  EXPECT_TRUE(fs::is_directory(in_ / "folder.pdf"));
}

// Scanners often save every scan under one name, renaming the next one over
// it. One saved over the scan being handled is not filed as if it had been
// sent: it stays, and goes out in its turn.
TEST_F(Pass, AScanSavedOverTheOneHandledStaysToBeSentInItsTurn) {
  struct Case {
    std::string name;
    bool sent_before;  // filed as a duplicate
    bool own_link;     // the link stays while what it leads to is saved over
  };
  const std::vector<Case> cases = {
      {"sent.pdf", false, false},
      {"duplicate.pdf", true, false},
      {"linked.pdf", false, true},
  };
  // Where the next scan is saved: over the name, or over what the link leads to.
  const auto saved_at = [&](const Case& c) {
    return c.own_link ? dir_.path() / "elsewhere" / c.name : in_ / c.name;
  };
  for (const auto& c : cases) {
    if (c.sent_before) sent_before("first " + c.name);
    if (c.own_link) {
      ASSERT_TRUE(test::set_written(dir_.write(saved_at(c), "first " + c.name), clock_->now() - 10s));
      fs::create_symlink(saved_at(c), in_ / c.name);
    } else {
      drop(c.name, "first " + c.name);
    }
  }
  pass();
  after_open_ = [&](const ListedFile& file) {
    const fs::path at = saved_at(*std::find_if(cases.begin(), cases.end(),
                                               [&](const Case& c) { return c.name == file.name; }));
    const auto next = dir_.write(at.parent_path() / ".next", "second " + file.name);
    ASSERT_TRUE(test::set_written(next, clock_->now() - 10s));
    fs::rename(next, at);
  };
  pass();
  after_open_ = nullptr;
  for (const auto& c : cases) {
    EXPECT_FALSE(fs::exists(filed(c.name))) << c.name;
    EXPECT_EQ(test::read_text(in_ / c.name), "second " + c.name);
  }
  EXPECT_EQ(ledger_keys(),
            (std::set<std::string>{sha256_hex("first duplicate.pdf"), sha256_hex("first sent.pdf"),
                                   sha256_hex("first linked.pdf")}));
  EXPECT_EQ(activity().size(), 3u);

  pass();
  pass();
  for (const auto& c : cases) {
    EXPECT_EQ(test::read_text(filed(c.name)), "second " + c.name);
    EXPECT_EQ(fs::is_symlink(filed(c.name)), c.own_link) << c.name;
    EXPECT_FALSE(fs::exists(in_ / c.name)) << c.name;
  }
  std::set<std::string> sent;
  for (const auto& upload : uploads_) sent.insert(upload.content);
  EXPECT_EQ(sent, (std::set<std::string>{"first sent.pdf", "first linked.pdf", "second sent.pdf",
                                         "second duplicate.pdf", "second linked.pdf"}));
}

// An account other than the one running the tests.
constexpr uid_t kOtherAccount = 65534;

// A link at `at` to `target`, made by `owner`.
void link_as(const fs::path& target, const fs::path& at, uid_t owner) {
  fs::create_symlink(target, at);
  ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
}

// A scanner's drop folder that colleagues write to: another account can put
// a link there to a file of the user's that it may not read itself. Beyond
// the folder, such a private file and a scan the user links to.
class SharedDropFolder : public Pass {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
    fs::permissions(in_, fs::perms::all);  // writable by every account, no sticky bit
    for (const auto& file : {payroll_, scan_}) ASSERT_TRUE(test::set_written(file, clock_->now() - 10s));
  }

  const fs::path payroll_ = dir_.write("private/payroll.pdf", "payroll");
  const fs::path scan_ = dir_.write("elsewhere/scan.pdf", "scan");
};

// Only a link of the user's own is followed.
TEST_F(SharedDropFolder, FollowsALinkOnlyWhenItIsTheUsersOwn) {
  link_as(scan_, in_ / "own.pdf", ::geteuid());
  link_as(payroll_, in_ / "leak.pdf", kOtherAccount);

  pass();
  pass();
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].name, "own.pdf");
  EXPECT_EQ(uploads_[0].content, "scan");
  EXPECT_TRUE(fs::is_symlink(filed("own.pdf"))) << "the link is filed, not its target";
  EXPECT_EQ(outcomes(), std::vector<std::string>{"own.pdf sent -"});
  EXPECT_TRUE(fs::is_symlink(in_ / "leak.pdf")) << "left where it is";
  EXPECT_FALSE(state_of("leak.pdf"));
}

// What is fingerprinted and sent is the file the listing looked at: an entry
// swapped for a link between the listing and the read is never followed.
TEST_F(SharedDropFolder, AnEntrySwappedAfterTheListingIsNotRead) {
  struct Case {
    std::string name;
    bool listed_as_own_link;  // else a plain scan
    fs::path swapped_target;
    uid_t swapped_owner;
  };
  const std::vector<Case> cases = {
      {"plain.pdf", false, payroll_, kOtherAccount},
      {"plain-own.pdf", false, payroll_, ::geteuid()},
      {"linked.pdf", true, scan_, kOtherAccount},
  };
  for (const auto& c : cases) {
    if (c.listed_as_own_link) {
      link_as(scan_, in_ / c.name, ::geteuid());
    } else {
      drop(c.name, "plain scan " + c.name);
    }
  }
  pass();
  before_open_ = [&](const ListedFile& file) {
    for (const auto& c : cases) {
      if (c.name != file.name) continue;
      fs::remove(in_ / c.name);
      link_as(c.swapped_target, in_ / c.name, c.swapped_owner);
    }
  };
  pass();
  EXPECT_TRUE(uploads_.empty());
  EXPECT_TRUE(activity().empty());
  for (const auto& c : cases) EXPECT_TRUE(fs::is_symlink(in_ / c.name)) << c.name;
}

// Filing goes through no link that another account made, at any step: such a
// scan is sent and stays where it is, and what that account made stays as it
// was. A link of the user's own is followed, as for a scan.
TEST_F(SharedDropFolder, FilingFollowsNoLinkOfAnotherAccount) {
  const fs::path startup = dir_.path() / "home" / ".startup.d";
  const fs::path archive = dir_.path() / "archive";
  fs::create_directories(startup);
  fs::create_directories(archive);
  const fs::path sent = "Sent to Pellcove";
  const std::string month = local_month(clock_->now());
  struct Case {
    std::string folder;
    std::function<void(const fs::path& in)> plant;
    fs::path filed;  // from the folder; none: the scan stays
  };
  const std::vector<Case> cases = {
      {"sent-linked",
       [&](const fs::path& in) {
         link_as(startup, in / sent, kOtherAccount);
         // Named like a claim that a kill left: still not the user's to move.
         link_as(payroll_, in / ".pellcove-filing.payroll.pdf", kOtherAccount);
       },
       {}},
      {"month-linked",
       [&](const fs::path& in) {
         fs::create_directory(in / sent);
         ASSERT_EQ(::chown((in / sent).c_str(), kOtherAccount, kOtherAccount), 0);
         link_as(startup, in / sent / month, kOtherAccount);
       },
       {}},
      {"name-linked",
       [&](const fs::path& in) {
         fs::create_directories(in / sent / month);
         link_as(payroll_, in / sent / month / "scan.pdf", kOtherAccount);
       },
       sent / month / "scan (1).pdf"},
      {"own-link", [&](const fs::path& in) { link_as(archive, in / sent, ::geteuid()); },
       archive / month / "scan.pdf"},
  };
  folders_.clear();
  for (const auto& c : cases) {
    const fs::path in = dir_.path() / c.folder;
    fs::create_directories(in);
    fs::permissions(in, fs::perms::all);
    c.plant(in);
    ASSERT_TRUE(test::set_written(dir_.write(in / "scan.pdf", "scan in " + c.folder), clock_->now() - 10s));
    folders_.push_back({in.string(), "client-1", c.folder});
  }

  pass();
  pass();
  EXPECT_EQ(uploads_.size(), cases.size());
  for (const auto& c : cases) {
    const fs::path in = dir_.path() / c.folder;
    const fs::path at = c.filed.empty() ? in / "scan.pdf" : in / c.filed;
    EXPECT_EQ(test::read_text(at), "scan in " + c.folder) << c.folder;
    EXPECT_EQ(fs::exists(in / "scan.pdf"), c.filed.empty()) << c.folder;
  }
  EXPECT_TRUE(fs::is_empty(startup));
  EXPECT_EQ(test::read_text(payroll_), "payroll");
  EXPECT_EQ(fs::read_symlink(dir_.path() / "sent-linked" / sent), startup);
  EXPECT_EQ(fs::read_symlink(dir_.path() / "sent-linked" / ".pellcove-filing.payroll.pdf"), payroll_);
  EXPECT_EQ(fs::read_symlink(dir_.path() / "month-linked" / sent / month), startup);
  EXPECT_EQ(fs::read_symlink(dir_.path() / "name-linked" / sent / month / "scan.pdf"), payroll_);
}

// A last write ahead of the clock (a file server whose clock runs ahead, the
// system time set back under a scan): the scan is aged from the look that
// first saw it, by the program's own clock, never held for the lead. 2300
// lies beyond the wall clock's reach.
TEST_F(Pass, AFileDatedAheadSettlesThreeSecondsAfterTheLookThatSawIt) {
  struct Case {
    const char* name;
    std::int64_t ahead_seconds;  // of the wall clock, when dropped
  };
  const Case cases[] = {
      {"five-minutes.pdf", 5 * 60},
      {"two-days.pdf", 2 * 86'400},
      {"year-2300.pdf", 10'413'792'000 - 1'741'946'400},  // 2300-01-01, from the clock's 2025-03-14
  };
  const auto wall_seconds = duration_cast<seconds>(clock_->now().time_since_epoch()).count();
  for (const auto& c : cases) {
    drop(c.name, c.name);
    ASSERT_TRUE(test::set_written_at(in_ / c.name, wall_seconds + c.ahead_seconds)) << c.name;
  }
  drop("today.pdf", "settled");

  pass();
  clock_->advance(3s - 1ns);
  pass();
  EXPECT_EQ(outcomes(), std::vector<std::string>{"today.pdf sent -"}) << "not yet 3 s since first seen";

  clock_->advance(1ns);
  pass();
  std::vector<std::string> sent = outcomes();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"five-minutes.pdf sent -", "today.pdf sent -",
                                            "two-days.pdf sent -", "year-2300.pdf sent -"}));
}

// What holds a file dated ahead back is a size or last write that changes:
// each change starts its 3 seconds again. A last write in the past is judged
// by its age, as ever.
TEST_F(Pass, AFileDatedAheadWaitsWhileItChanges) {
  struct Change {
    const char* what;
    std::function<void(const fs::path&, std::int64_t ahead)> make;
  };
  const auto wall_seconds = duration_cast<seconds>(clock_->now().time_since_epoch()).count();
  const Change changes[] = {
      {"grows", [&](const fs::path& path, std::int64_t ahead) {
         dir_.write(path, "more pages");
         ASSERT_TRUE(test::set_written_at(path, wall_seconds + ahead));
       }},
      {"written again", [&](const fs::path& path, std::int64_t ahead) {
         ASSERT_TRUE(test::set_written_at(path, wall_seconds + ahead + 1));
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    start_afresh();
    const auto path = drop("scan.pdf", "one page");
    ASSERT_TRUE(test::set_written_at(path, wall_seconds + 600));
    pass();
    clock_->advance(2s);
    change.make(path, 600);
    pass();
    clock_->advance(2s);
    pass();
    EXPECT_TRUE(uploads_.empty()) << "2 s since it last changed";
    clock_->advance(1s);
    pass();
    EXPECT_EQ(uploads_.size(), 1u);
  }
}

// The system time set back (an NTP correction after a wrong hardware clock)
// or ahead, or the machine asleep with its monotonic clock still: the scans
// dropped before and after the step settle at once, and a failed send is
// tried again after its delay by the boot-time clock, not the wall clock.
TEST_F(Pass, AStepOfTheSystemTimeHoldsNothing) {
  struct Case {
    const char* name;
    std::function<void(test::ManualClock&)> step;
    bool retry_due;  // the step itself took longer than the retry's delay
  };
  const Case cases[] = {
      {"set back 3 h", [](test::ManualClock& clock) { clock.set_wall(clock.now() - 3h); }, false},
      {"set ahead 3 h", [](test::ManualClock& clock) { clock.set_wall(clock.now() + 3h); }, false},
      {"asleep 2 h", [](test::ManualClock& clock) { clock.sleep(2h); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    failures_ = {"network"};
    drop("failed.pdf", "failed");
    pass();
    pass();
    ASSERT_EQ(outcomes(), std::vector<std::string>{"failed.pdf failed network"});
    const auto retry_at = *state_of("failed.pdf")->retry_at;
    failures_.clear();
    drop("before.pdf", "before");

    c.step(*clock_);
    drop("after.pdf", "after");
    pass();
    clock_->advance(4s);
    pass();
    EXPECT_FALSE(fs::exists(in_ / "before.pdf")) << "sent";
    EXPECT_FALSE(fs::exists(in_ / "after.pdf")) << "sent";
    EXPECT_EQ(!fs::exists(in_ / "failed.pdf"), c.retry_due);
    if (c.retry_due) continue;

    clock_->advance(retry_at - clock_->boot_now() - 1ns);
    pass();
    EXPECT_TRUE(fs::exists(in_ / "failed.pdf")) << "held back until its delay has passed";
    clock_->advance(1ns);
    pass();
    EXPECT_FALSE(fs::exists(in_ / "failed.pdf")) << "sent at its retry";
  }
}

// A folder path set by hand with a NUL in it names no folder: the system
// would cut it short and the pass would send and file in another folder.
TEST_F(Pass, AFolderPathWithANulIsPassedOver) {
  drop("scan.pdf", "scan");
  folders_ = {{in_.string() + std::string("\0/elsewhere", 11), "client-1", "Client A"}};
  pass();
  pass();
  EXPECT_TRUE(uploads_.empty());
  EXPECT_TRUE(fs::exists(in_ / "scan.pdf"));
  EXPECT_FALSE(fs::exists(in_ / "Sent to Pellcove"));
}

struct AgeCase {
  nanoseconds age;
  bool handled;
};

TEST_F(Pass, AFileGoesAtTheSecondLookOnceThreeSecondsOld) {
  const AgeCase cases[] = {{3s, true}, {3s - 1ns, false}, {-1s, false}, {1h, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    drop("f" + std::to_string(i) + ".pdf", "scan " + std::to_string(i), cases[i].age);
  }
  pass();
  EXPECT_TRUE(uploads_.empty()) << "the first look only records the sizes";
  pass();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto name = "f" + std::to_string(i) + ".pdf";
    EXPECT_EQ(!fs::exists(in_ / name), cases[i].handled) << name;
  }
  EXPECT_EQ(uploads_.size(), 2u);
}

// Scanners often make the file first and write it later: an empty file is
// no scan yet. It waits, whatever its age, with nothing sent, recorded or
// filed, even where an older ledger holds the digest of empty content; once
// written, it settles like any other file.
TEST_F(Pass, AnEmptyFileWaitsUntilItHoldsBytes) {
  for (const bool empty_sent_before : {false, true}) {
    SCOPED_TRACE(empty_sent_before ? "the ledger holds the empty digest" : "a new ledger");
    start_afresh();
    if (empty_sent_before) sent_before("");
    const auto path = drop("late.pdf", "", 1h);
    for (int i = 0; i < 3; ++i) {
      pass();
      clock_->advance(15s);
    }
    EXPECT_TRUE(uploads_.empty());
    EXPECT_TRUE(activity().empty());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(in_ / "Sent to Pellcove"));

    drop("late.pdf", "%PDF-1.7 late");
    pass();
    EXPECT_TRUE(uploads_.empty()) << "its new size is recorded first";
    pass();
    ASSERT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(uploads_[0].content, "%PDF-1.7 late");
    EXPECT_EQ(outcomes(), std::vector<std::string>{"late.pdf sent -"});
    EXPECT_EQ(test::read_text(filed("late.pdf")), "%PDF-1.7 late");
  }
}

// A scanner may pause and go on writing into a file it made: a scan written
// to after it was read is not filed as it is now. It stays, and once it
// settles again it is sent whole, then filed.
TEST_F(Pass, AScanWrittenToAfterItWasReadIsSentWholeBeforeItIsFiled) {
  struct Case {
    const char* label;
    bool sent_before;  // handled as a duplicate, written to while it is filed
    std::vector<std::string> outcomes;
  };
  for (const auto& c : {Case{"during its upload", false, {"grow.pdf sent -", "grow.pdf sent -"}},
                        Case{"while it is filed as a duplicate", true,
                             {"grow.pdf duplicate -", "grow.pdf sent -"}}}) {
    SCOPED_TRACE(c.label);
    start_afresh();
    if (c.sent_before) sent_before("page 1");
    const auto path = drop("grow.pdf", "page 1");
    const Fd writer(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(writer);
    bool written = false;
    const auto write_on = [&] {
      if (std::exchange(written, true)) return;
      ASSERT_EQ(::write(writer.get(), ", page 2", 8), 8);
      ASSERT_TRUE(test::set_written(path, clock_->now() - 10s));
    };
    if (c.sent_before) {
      filing_step_ = [&](FilingStep step) {
        if (step == FilingStep::claiming) write_on();
      };
    } else {
      during_upload_ = [&](const std::string&) { write_on(); };
    }
    pass();
    pass();
    ASSERT_TRUE(written);
    EXPECT_EQ(test::read_text(path), "page 1, page 2") << "it stays where it is";
    EXPECT_FALSE(fs::exists(filed("grow.pdf")));

    clock_->advance(15s);
    pass();
    pass();
    EXPECT_EQ(test::read_text(filed("grow.pdf")), "page 1, page 2");
    ASSERT_FALSE(uploads_.empty());
    EXPECT_EQ(uploads_.back().content, "page 1, page 2");
    EXPECT_TRUE(ledger_keys().contains(sha256_hex("page 1, page 2")));
    EXPECT_EQ(outcomes(), c.outcomes);
    filing_step_ = nullptr;
    during_upload_ = nullptr;
  }
}

TEST_F(Pass, AGrowingFileWaitsUntilItsSizeHoldsAtTwoLooks) {
  const auto path = drop("scan.pdf", std::string(100, 'x'), 0s);
  pass();
  clock_->advance(15s);
  dir_.write(path, std::string(200, 'x'));
  ASSERT_TRUE(test::set_written(path, clock_->now() - 1s));
  pass();
  clock_->advance(15s);
  pass();  // same size, but written 16 s ago only now: handled
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].content.size(), 200u);
}

TEST_F(Pass, FailuresBackOffAndNotifyOnlyTheFirst) {
  failures_ = {"network"};
  const auto path = drop("scan.pdf", "scan");
  pass();  // sees its size
  const seconds waits[] = {60s, 120s, 240s, 480s, 960s, 1920s, 1920s};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    const auto pass_time = clock_->boot_now();
    pass();
    ASSERT_EQ(uploads_.size(), i + 1);
    const auto state = state_of("scan.pdf");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->attempts, i + 1);
    EXPECT_EQ(state->retry_at, pass_time + waits[i]);

    clock_->advance(waits[i] - 1ns);
    pass();
    EXPECT_EQ(uploads_.size(), i + 1) << "held back until its retry time";
    clock_->advance(1ns);  // a retry time equal to the pass time lets it through
  }
  EXPECT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].outcome, "failed");
  EXPECT_EQ(notified_[0].code, "network");
  EXPECT_EQ(outcomes(), std::vector<std::string>(std::size(waits), "scan.pdf failed network"));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(Pass, ARefusedTokenEndsThePassWithOneSignOut) {
  failures_ = {"invalid_token"};
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf"}) drop(name, name);
  folders_.push_back({(dir_.path() / "second").string(), "client-2", "Client B"});
  dir_.write("second/e.pdf", "e");
  EXPECT_EQ(pass(), Scanner::PassEnd::finished) << "sees their sizes";

  EXPECT_EQ(pass(), Scanner::PassEnd::signed_out);
  ASSERT_EQ(uploads_.size(), 1u);
  const auto file = uploads_[0].name;
  EXPECT_EQ(outcomes(), std::vector<std::string>{file + " signed_out invalid_token"});
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].outcome, "signed_out");
  EXPECT_EQ(sessions_cleared_, 1);
  EXPECT_EQ(signed_out_, std::vector<std::string>{"device-token"});
  const auto state = state_of(file);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->attempts, 0u);
  EXPECT_FALSE(state->retry_at);
  EXPECT_TRUE(fs::exists(in_ / file));
}

// Through the real upload to the local service: a cached access token the
// service no longer takes (a sleep the monotonic clock missed, a service
// that forgot its tokens) is renewed and the scan sent; only a device the
// service refuses signs the workstation out.
TEST_F(Pass, OnlyARefusedDeviceSignsOut) {
  struct Case {
    const char* name;
    void (local_service::LocalService::*refuse)();
    Scanner::PassEnd end;
    std::string outcome;
  };
  const Case cases[] = {
      {"access token expired", &local_service::LocalService::expire_access_tokens, Scanner::PassEnd::finished,
       "scan.pdf sent -"},
      {"device revoked", &local_service::LocalService::revoke_all_tokens, Scanner::PassEnd::signed_out,
       "scan.pdf signed_out invalid_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    local_service::LocalService service;
    service.add_device_token("device-token");
    const auto api = std::make_shared<ApiClient>(service.server_url(), make_curl_transport(), clock_);
    send_through(api);
    ASSERT_TRUE(access_token(*api, "device-token").ok());
    drop("scan.pdf", "scan");
    pass();

    (service.*c.refuse)();
    EXPECT_EQ(pass(), c.end);
    EXPECT_EQ(outcomes(), std::vector<std::string>{c.outcome});
    EXPECT_EQ(signed_out_.size(), c.end == Scanner::PassEnd::signed_out ? 1u : 0u);
    signed_out_.clear();
  }
}

// Through the real upload to the local service: an answer that is not the
// service's own (a load balancer's page with 200) leaves the scan where it
// is, unfiled and out of the ledger, to be tried again after its delay.
TEST_F(Pass, AnAnswerNotFromTheServiceIsTriedAgain) {
  struct Case {
    const char* name;
    local_service::Reply reply;
  };
  const Case cases[] = {
      {"a 200 page", local_service::Reply::text(200, "<html>Back soon</html>", "text/html")},
      {"a 200 with no content type", local_service::Reply::text(200, "ok", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    local_service::LocalService service;
    service.add_device_token("device-token");
    service.script({"POST", "/api/v1/clients/client-1/documents", c.reply, 0, 1});
    const auto api = std::make_shared<ApiClient>(service.server_url(), make_curl_transport(), clock_);
    send_through(api);
    drop("scan.pdf", "scan");
    pass();
    pass();
    EXPECT_EQ(outcomes(), std::vector<std::string>{"scan.pdf failed network"});
    EXPECT_TRUE(fs::exists(in_ / "scan.pdf"));
    EXPECT_FALSE(fs::exists(in_ / "Sent to Pellcove"));
    EXPECT_TRUE(ledger_keys().empty());
    const auto state = state_of("scan.pdf");
    ASSERT_TRUE(state && state->retry_at);

    clock_->advance(*state->retry_at - clock_->boot_now());
    pass();
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"scan.pdf failed network", "scan.pdf sent -"}));
    EXPECT_EQ(test::read_text(filed("scan.pdf")), "scan");
    EXPECT_EQ(service.uploads().size(), 1u) << "the service has it once";
  }
}

// Through the real upload, to a service that takes the session exchange and
// answers only when the test says: however the exchange ends, a pass with
// several scans waits for that one alone.
TEST_F(Pass, APassWaitsForOneSessionExchangeAtMost) {
  struct Case {
    const char* name;
    std::function<void(test::HeldExchangeTransport&, ApiClient&)> end_exchange;
    Scanner::PassEnd end;
    std::vector<std::string> outcomes;  // sorted
    std::size_t uploads;
  };
  const Case cases[] = {
      {"times out", [](auto& service, auto&) { service.release(); }, Scanner::PassEnd::finished,
       {"a.pdf failed network", "b.pdf failed network", "c.pdf failed network"}, 0},
      {"succeeds", [](auto& service, auto&) { service.release("access"); }, Scanner::PassEnd::finished,
       {"a.pdf sent -", "b.pdf sent -", "c.pdf sent -"}, 3},
      // Disconnected meanwhile: the scans wait, with no outcome, for a pairing.
      {"is overtaken by a disconnect",
       [](auto& service, auto& api) {
         clear_session(api);
         service.release("late");
       },
       Scanner::PassEnd::unpaired, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    const auto service = std::make_shared<test::HeldExchangeTransport>();
    const auto api = std::make_shared<ApiClient>("https://service.test", service, clock_);
    send_through(api);
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) drop(name, name);
    ASSERT_EQ(pass(), Scanner::PassEnd::finished) << "sees their sizes";

    auto second = std::async(std::launch::async, [&] { return pass(); });
    const bool held = service->wait_until_held(1);
    if (held) c.end_exchange(*service, *api);
    // Any further exchange fails at once, and shows in the count.
    service->close();
    ASSERT_TRUE(held);
    EXPECT_EQ(second.get(), c.end);
    EXPECT_EQ(service->exchanges(), 1u);
    auto seen = outcomes();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.outcomes);
    EXPECT_EQ(service->bearers(), std::vector<std::string>(c.uploads, "Bearer access"));
  }
}

TEST_F(Pass, ContentSentBeforeIsFiledAsDuplicateWithoutUpload) {
  const std::string content = "already sent";
  sent_before(content);

  drop("again.pdf", content);
  pass();
  pass();
  EXPECT_TRUE(uploads_.empty());
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(outcomes(), std::vector<std::string>{"again.pdf duplicate -"});
  EXPECT_EQ(test::read_text(filed("again.pdf")), content);
  EXPECT_FALSE(state_of("again.pdf"));
}

TEST_F(Pass, TheSameContentTwiceInOnePassGoesOutOnce) {
  drop("one.pdf", "same");
  drop("two.pdf", "same");
  pass();
  pass();
  ASSERT_EQ(uploads_.size(), 1u);
  const std::string first = uploads_[0].name;
  const std::string second = first == "one.pdf" ? "two.pdf" : "one.pdf";
  EXPECT_EQ(outcomes(), (std::vector<std::string>{first + " sent -", second + " duplicate -"}));
  EXPECT_EQ(notified_.size(), 1u);
  EXPECT_TRUE(fs::exists(filed("one.pdf")));
  EXPECT_TRUE(fs::exists(filed("two.pdf")));
  EXPECT_EQ(ledger_keys().size(), 1u);
}

TEST_F(Pass, AnUnreadableFileIsTriedAgainWithoutOutcome) {
  unreadable_ = {"locked.pdf"};
  drop("locked.pdf", "locked");
  pass();
  pass();
  EXPECT_TRUE(uploads_.empty());
  EXPECT_TRUE(activity().empty());
  ASSERT_TRUE(state_of("locked.pdf"));
  EXPECT_FALSE(state_of("locked.pdf")->retry_at);

  unreadable_.clear();
  pass();
  EXPECT_EQ(outcomes(), std::vector<std::string>{"locked.pdf sent -"});
}

// A watched folder on a network share whose reads end early: sshfs ends a
// read that its server failed with an early end of file, not an error. What
// was read is not the scan; an annotated copy, saved by appending to the
// original, read short digests as the original the service already holds.
class PassOnAShare : public Pass {
 protected:
  void SetUp() override {
    if (!test::ShareDouble::available()) GTEST_SKIP() << "no /dev/fuse on this machine";
    auto mounted = test::ShareDouble::mount(PELLCOVE_TEST_SHARE_PROGRAM, backing_, dir_.path() / "share");
    ASSERT_TRUE(mounted) << mounted.error().text;
    share_ = std::move(mounted.value());
    folders_ = {{(dir_.path() / "share").string(), "client-1", "Client A"}};
  }
  void TearDown() override { share_.reset(); }

  const fs::path backing_ = dir_.path() / "backing";
  std::unique_ptr<test::ShareDouble> share_;
};

TEST_F(PassOnAShare, AScanReadShortOfItsSizeIsNeitherSentNorFiled) {
  const std::string original = "%PDF-1.7 the scan as the scanner saved it\n%%EOF\n";
  const std::string annotated = original + "1 0 obj << /Annots [2 0 R] >> endobj\n%%EOF\n";
  struct Case {
    const char* label;
    std::size_t read_ends_at;
  };
  for (const auto& c : {Case{"at no byte", 0}, Case{"where the original ends", original.size()},
                        Case{"one byte short", annotated.size() - 1}}) {
    SCOPED_TRACE(c.label);
    start_afresh();
    // The service holds what the short read gives: were it taken for the
    // scan, the annotated copy would be filed as a duplicate.
    sent_before(annotated.substr(0, c.read_ends_at));
    const auto name = std::string("annotated-") + std::to_string(c.read_ends_at) + ".pdf";
    const auto on_backing = dir_.write(backing_ / name, annotated);
    ASSERT_TRUE(test::set_written(on_backing, clock_->now() - 10s));
    share_->end_reads_at(name, c.read_ends_at);

    pass();
    pass();
    pass();
    EXPECT_TRUE(uploads_.empty());
    EXPECT_TRUE(activity().empty());
    EXPECT_EQ(test::read_text(on_backing), annotated) << "left where it was";
    ASSERT_TRUE(state_at(dir_.path() / "share" / name));
    EXPECT_FALSE(state_at(dir_.path() / "share" / name)->retry_at) << "read again at the next pass, as a scan being written";

    // The share reads whole again: the annotated copy goes out, once.
    share_->read_whole(name);
    pass();
    ASSERT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(uploads_[0].content, annotated);
    EXPECT_EQ(outcomes(), std::vector<std::string>{name + " sent -"});
    EXPECT_EQ(test::read_text(backing_ / "Sent to Pellcove" / local_month(clock_->now()) / name), annotated);
  }
}

TEST_F(Pass, AFileRewrittenAfterItsFingerprintWaitsForTheNextPass) {
  rewritten_ = {"scan.pdf"};
  drop("scan.pdf", "scan");
  pass();
  pass();
  EXPECT_TRUE(uploads_.empty());
  EXPECT_TRUE(activity().empty());
  EXPECT_TRUE(load_ledger(app_dir_).ledger.sent.empty());
  EXPECT_FALSE(state_of("scan.pdf")->retry_at);

  pass();
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(ledger_keys(), std::set<std::string>{sha256_hex("scan")});
}

TEST_F(Pass, NothingIsSentWhileTheLedgerCannotBeRead) {
  for (const char* part : {"sent.json", "sent.journal"}) {
    SCOPED_TRACE(part);
    start_afresh();
    notified_.clear();
    fs::create_directories(app_dir_ / part);
    drop("scan.pdf", "scan");
    pass();
    pass();
    EXPECT_TRUE(uploads_.empty());
    EXPECT_TRUE(activity().empty());
    EXPECT_TRUE(notified_.empty());
    EXPECT_TRUE(fs::exists(in_ / "scan.pdf"));

    fs::remove(app_dir_ / part);
    pass();
    EXPECT_EQ(uploads_.size(), 1u);
  }
}

TEST_F(Pass, ALedgerThatCannotBeSavedStillStopsASecondSend) {
  dir_.write("app", "a file where the application folder should be");
  drop("first.pdf", "content");
  pass();
  pass();
  ASSERT_EQ(uploads_.size(), 1u);

  drop("second.pdf", "content");
  pass();
  pass();
  EXPECT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"first.pdf sent -", "second.pdf duplicate -"}));
}

// A kill at any moment loses no entry and sends again at most the one file
// that was in flight; the next passes end with every entry in "sent.json",
// no journal, and every file filed.
TEST_F(Pass, AKillAtAnyMomentLosesNothingAndResendsAtMostTheFileInFlight) {
  struct Case {
    const char* label;
    std::optional<std::pair<LedgerStep, int>> kill_at;
    std::optional<std::size_t> kill_after_upload;
    std::size_t second_sends;  // how often the second file goes out in all
  };
  for (const auto& c : {
           Case{"after the second upload, before its digest is journaled", std::nullopt, 2, 2},
           Case{"after the second append, before the file is filed", std::pair{LedgerStep::appended, 2},
                std::nullopt, 1},
           Case{"after the last file was filed, before the fold", std::pair{LedgerStep::folding, 1},
                std::nullopt, 1},
           Case{"after the fold replaced sent.json, before the journal is removed",
                std::pair{LedgerStep::replaced, 1}, std::nullopt, 1},
           Case{"after the journal is removed", std::pair{LedgerStep::journal_emptied, 1}, std::nullopt, 1},
       }) {
    SCOPED_TRACE(c.label);
    // Every pass that sent folds, so that a kill can meet each step of it.
    fold_policy_ = {std::numeric_limits<std::uint64_t>::max(), 0};
    start_afresh();
    sent_before("earlier");
    drop("one.pdf", "one");
    drop("two.pdf", "two");
    kill_at_ = c.kill_at;
    kill_after_upload_ = c.kill_after_upload;

    pass();
    EXPECT_THROW(pass(), Killed);
    ASSERT_EQ(uploads_.size(), 2u);
    const std::string first = uploads_[0].content;
    const std::string second = uploads_[1].content;

    restart();
    pass();
    pass();
    std::map<std::string, std::size_t> sends;
    for (const auto& upload : uploads_) ++sends[upload.content];
    EXPECT_EQ(sends[first], 1u);
    EXPECT_EQ(sends[second], c.second_sends);
    EXPECT_EQ(ledger_keys(), (std::set<std::string>{sha256_hex("earlier"), sha256_hex("one"), sha256_hex("two")}));
    EXPECT_EQ(parse_ledger(test::read_text(app_dir_ / "sent.json"))->sent.size(), 3u);
    EXPECT_FALSE(fs::exists(app_dir_ / "sent.journal"));
    EXPECT_TRUE(fs::exists(filed("one.pdf")));
    EXPECT_TRUE(fs::exists(filed("two.pdf")));
  }
}

// A pass records each sent file by an append; "sent.json" is replaced only
// once the journal has grown to its share, at the end of that pass.
// A filing killed at any of its steps loses no scan: the next start puts a
// claimed one back, and every file that ends up filed was sent. The kill is
// real: a child process makes the pass and is killed at the step.
TEST_F(Pass, AFilingKilledAtEachStepLosesNothing) {
  struct Case {
    const char* label;
    FilingStep kill_at;
    bool saved_over;  // the next scan is saved over the name just before the claim
    std::string name;
  };
  // So long that its claim has to cut the name short, between characters.
  std::string long_name;
  for (int i = 0; i < 125; ++i) long_name += "\xC3\xA9";  // é
  long_name += "e.pdf";
  ASSERT_EQ(long_name.size(), 255u);
  for (const auto& c : {Case{"before the claim", FilingStep::claiming, false, "scan.pdf"},
                        Case{"once claimed", FilingStep::claimed, false, "scan.pdf"},
                        Case{"once filed", FilingStep::filed, false, "scan.pdf"},
                        Case{"once another scan saved over it was claimed", FilingStep::claimed, true, "scan.pdf"},
                        Case{"once claimed under a name cut short", FilingStep::claimed, false, long_name}}) {
    SCOPED_TRACE(c.label);
    start_afresh();
    drop(c.name, "first");
    pass();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      filing_step_ = [&](FilingStep step) {
        if (c.saved_over && step == FilingStep::claiming) {
          const auto next = drop(".next", "second");
          fs::rename(next, in_ / c.name);
        }
        if (step == c.kill_at) ::kill(::getpid(), SIGKILL);
      };
      (void)pass();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed at its step";
    ASSERT_EQ(ledger_keys(), std::set<std::string>{sha256_hex("first")}) << "sent before the kill";

    restart();
    for (int i = 0; i < 3; ++i) pass();
    std::set<std::string> in_folder;
    for (const auto& entry : fs::directory_iterator(in_)) in_folder.insert(entry.path().filename());
    EXPECT_EQ(in_folder, std::set<std::string>{"Sent to Pellcove"}) << "every scan filed, no claim left";
    std::multiset<std::string> filed_contents;
    for (const auto& entry : fs::directory_iterator(filed(""))) {
      filed_contents.insert(test::read_text(entry.path()));
      EXPECT_TRUE(is_scan_candidate(entry.path().filename().string())) << entry.path();
    }
    EXPECT_EQ(filed_contents, std::multiset<std::string>{c.saved_over ? "second" : "first"});
    EXPECT_EQ(ledger_keys().size(), c.saved_over ? 2u : 1u) << "whatever is filed was sent";
  }
}

TEST_F(Pass, FoldsOnceTheJournalReachesItsShare) {
  fold_policy_ = {8, 250};  // no "sent.json": the least size decides; a line is about 107 bytes
  restart();
  drop("one.pdf", "one");
  drop("two.pdf", "two");
  pass();
  pass();
  EXPECT_EQ(steps_, (std::vector<LedgerStep>{LedgerStep::appended, LedgerStep::appended}));
  EXPECT_FALSE(fs::exists(app_dir_ / "sent.json"));
  EXPECT_EQ(ledger_keys(), (std::set<std::string>{sha256_hex("one"), sha256_hex("two")}));

  steps_.clear();
  drop("three.pdf", "three");
  pass();
  pass();
  EXPECT_EQ(steps_, (std::vector<LedgerStep>{LedgerStep::appended, LedgerStep::folding, LedgerStep::writing,
                                             LedgerStep::replaced, LedgerStep::journal_emptied}));
  EXPECT_EQ(parse_ledger(test::read_text(app_dir_ / "sent.json"))->sent.size(), 3u);

  steps_.clear();
  drop("four.pdf", "one");  // a duplicate: nothing sent, nothing read or written
  pass();
  pass();
  EXPECT_TRUE(steps_.empty());
  EXPECT_EQ(outcomes().back(), "four.pdf duplicate -");
}

// The digest comes before the ledger: a file that cannot be read, tried
// again at every pass, never makes a pass read the ledger.
TEST_F(Pass, AnUnreadableFileReadsNoLedger) {
  sent_before("earlier");
  unreadable_ = {"locked.pdf"};
  drop("locked.pdf", "locked");
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(reads(), 0u);
  EXPECT_TRUE(activity().empty());
}

// What a pass read is kept for the next while the disk holds the same
// files: a pass that sends one file reads nothing it already holds.
TEST_F(Pass, APassThatSendsOneFileReadsNothingItAlreadyHolds) {
  sent_before("earlier");
  drop("one.pdf", "one");
  pass();
  pass();
  EXPECT_EQ(steps_, (std::vector<LedgerStep>{LedgerStep::read_file, LedgerStep::appended}));
  for (const char* content : {"two", "three", "earlier"}) {
    steps_.clear();
    drop(std::string(content) + ".pdf", content);
    pass();
    pass();
    EXPECT_EQ(reads(), 0u) << content;
  }
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"one.pdf sent -", "two.pdf sent -", "three.pdf sent -",
                                                  "earlier.pdf duplicate -"}));
}

// A ledger changed on disk between two passes is the one the second uses,
// even when the change keeps the file's size and modification time.
TEST_F(Pass, ALedgerEditedOnDiskBetweenPassesIsTheOneUsed) {
  struct Case {
    const char* label;
    bool remove;
    std::vector<std::string> outcomes;  // of old.pdf and new.pdf, in listing order
  };
  for (const auto& c : {Case{"replaced through a rename, same size and time", false,
                             {"new.pdf duplicate -", "old.pdf sent -"}},
                        Case{"removed", true, {"new.pdf sent -", "old.pdf sent -"}}}) {
    SCOPED_TRACE(c.label);
    start_afresh();
    const auto file = dir_.write(app_dir_ / "sent.json", "{\"sent\":{\"" + sha256_hex("old") + "\":\"T\"}}");
    drop("first.pdf", "first");
    pass();
    pass();
    ASSERT_EQ(reads(), 1u);

    if (c.remove) {
      fs::remove(file);
    } else {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      const auto next = dir_.write(app_dir_ / "sent.json.new", "{\"sent\":{\"" + sha256_hex("new") + "\":\"T\"}}");
      const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
      fs::rename(next, file);
    }
    const auto before = activity().size();
    drop("new.pdf", "new");
    drop("old.pdf", "old");
    pass();
    pass();
    auto all = outcomes();
    std::vector<std::string> these(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::sort(these.begin(), these.end());
    EXPECT_EQ(these, c.outcomes);
  }
}

// A journal that an earlier run left behind is folded by the first pass,
// even one with nothing to send; later passes with nothing to send read
// nothing.
TEST_F(Pass, AJournalLeftBehindIsFoldedByTheFirstPass) {
  {
    SentLedger earlier(app_dir_);
    (void)earlier.refresh();
    ASSERT_TRUE(earlier.enter(sha256_hex("earlier"), "T"));
  }
  pass();
  EXPECT_EQ(steps_, (std::vector<LedgerStep>{LedgerStep::read_journal, LedgerStep::folding, LedgerStep::writing,
                                             LedgerStep::replaced, LedgerStep::journal_emptied}));
  EXPECT_FALSE(fs::exists(app_dir_ / "sent.journal"));
  EXPECT_EQ(ledger_keys(), std::set<std::string>{sha256_hex("earlier")});
  steps_.clear();
  pass();
  pass();
  EXPECT_TRUE(steps_.empty());
}

}  // namespace
}  // namespace pellcove
