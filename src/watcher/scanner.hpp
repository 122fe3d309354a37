// The scanner: passes over the watched folders that send each settled scan
// once, file it by month and report every outcome; and the loop that runs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/regular_file.hpp"
#include "core/state.hpp"
#include "platform/clock.hpp"
#include "watcher/digest.hpp"
#include "watcher/filing.hpp"
#include "watcher/ledger.hpp"

namespace pellcove {

// A file must have been left alone this long before it is sent.
inline constexpr std::chrono::seconds kSettleAge{3};

// Whether a file of this name is a scan the scanner sends: a PDF or image
// that is not hidden, a lock file or a partial download.
bool is_scan_candidate(std::string_view name);

// How long a file waits after a failed send, given its failures before this
// one: 60 s doubling up to 1,920 s.
std::chrono::seconds retry_delay(std::uint32_t attempts_before);

// A file of a watched folder as its listing found it.
struct ListedFile {
  std::string folder;
  std::string name;
  std::string path;  // the folder's path joined with the name: the key of its FileState
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point written;
  FileIdentity identity;  // the file that was looked at, behind a link or not
};

// The folder's direct regular files whose names pass `is_scan_candidate`, in
// listing order. A watched folder may be a scanner's drop folder that
// colleagues write to, so a link is followed only when it is the user's own.
// A folder that cannot be listed gives none. Scans that a cut-off filing
// left claimed are put back under their names, for the next listing.
std::vector<ListedFile> list_scan_candidates(const std::string& folder);

// Opens a listed file for reading, the way the listing reached it; fails
// (ESTALE) when the entry no longer leads to the file that was looked at.
Result<OpenedFile, int> open_listed_file(const ListedFile& file);

// What the scanner's outcomes set off beyond itself.
struct OutcomeCallbacks {
  // Shows the notification of a send outcome and emits "pellcove://event".
  std::function<void(const ActivityEntry&)> notify_outcome;
  // The service refused `refused_token`: forget it and tell the pages.
  std::function<void(const std::string& refused_token)> on_signed_out;
};

// Sends the opened file, from its start, under `file_name` to a client, cut
// off before its end unless the bytes sent have `digest`; fails with the
// error code (kContentChanged when the file was not as fingerprinted).
using Uploader = std::function<Result<void>(
    const std::string& device_token, const std::string& client_id, std::string_view file_name,
    OpenedFile file, const std::string& digest)>;

struct ScannerServices {
  std::filesystem::path app_dir;  // holds the ledger
  std::shared_ptr<RuntimeState> runtime;
  std::shared_ptr<const Clock> clock;
  Uploader upload;
  std::function<void()> clear_session;
  // The service client behind `upload`, when it is the real one: a pass is
  // one task of its session, so an exchange that fails during the pass is
  // the answer of every later upload in it, and a pass waits for one
  // exchange at most.
  std::shared_ptr<ApiClient> api;
  OutcomeCallbacks callbacks;
  // The one opening of a settled file: its fingerprint and its upload both
  // read what was opened here.
  std::function<Result<OpenedFile, int>(const ListedFile&)> open = open_listed_file;
  // Learns each step of the ledger's reading, journal and fold: where tests
  // watch a pass and stop it as a kill would.
  LedgerStepHook ledger_step;
  // Learns each step of a filing, for the same.
  FilingStepHook filing_step;
  FoldPolicy fold_policy;
};

class Scanner {
 public:
  explicit Scanner(ScannerServices services)
      : services_(std::move(services)),
        ledger_(services_.app_dir, services_.fold_policy, services_.ledger_step) {}

  // `unpaired`: the pairing was ended or replaced under the pass, which stops
  // with no outcome for the rest; they go at a later pass, if paired.
  enum class PassEnd { finished, signed_out, unpaired };

  // One pass over `folders` with the device token of the pass.
  PassEnd pass(const std::vector<WatchedFolder>& folders, const std::string& device_token);

  const Clock& clock() const { return *services_.clock; }

 private:
  class PassLedger;
  // When the pass began, by the wall clock (for files' last writes) and by
  // the boot-time clock (for how long the program has seen them).
  struct PassTime {
    std::chrono::system_clock::time_point wall;
    BootClock::time_point boot;
  };
  bool settled(const ListedFile& file, const PassTime& pass_time);
  PassEnd handle(const WatchedFolder& folder, const ListedFile& file, PassLedger& ledger,
                 const std::string& device_token, const PassTime& pass_time);
  ActivityEntry entry(const WatchedFolder& folder, const ListedFile& file, std::string outcome,
                      std::optional<std::string> code = std::nullopt) const;
  void forget(const ListedFile& file);

  ScannerServices services_;
  // Kept from pass to pass while the files on disk stay as they were read.
  SentLedger ledger_;
};

// What a pass works with, taken at the gate.
struct PassInput {
  std::vector<WatchedFolder> folders;
  std::string device_token;
};

// The folders and the device token for a pass, or nothing when the pass is
// skipped: sending paused, no folders, or no device token. A locked keyring
// that holds the pairing the settings record is asked to be unlocked.
std::optional<PassInput> pass_gate(Locked<Config>& config, CredentialStore& credentials);

// Both by the scanner's boot-time clock, so that a sleep counts.
struct ScanTiming {
  BootClock::duration period = std::chrono::seconds(15);
  // After a wake: lets a burst of changes end before the pass looks.
  BootClock::duration after_wake = std::chrono::milliseconds(3500);
};

// Scanner services over the program's service client and clock.
ScannerServices scanner_services(const std::shared_ptr<AppState>& state, OutcomeCallbacks callbacks);

// The scanner's task: starts the change watcher, then makes a pass after
// every period, or `after_wake` after a wake. Returns only once `stop` is
// requested; nothing that fails inside stops it.
void scan_loop(std::shared_ptr<AppState> state, Scanner& scanner, ScanTiming timing,
               std::stop_token stop);

// The scanner's task on a thread of its own, until the process ends.
void spawn_scan_loop(std::shared_ptr<AppState> state, OutcomeCallbacks callbacks);

}  // namespace pellcove
