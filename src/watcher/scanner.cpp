#include "watcher/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "api/api_client.hpp"
#include "core/text.hpp"
#include "platform/credential_store.hpp"
#include "watcher/folder_watcher.hpp"
#include "watcher/ledger.hpp"

namespace pellcove {

namespace {

constexpr std::array<std::string_view, 7> kScanExtensions = {"pdf", "jpg", "jpeg", "png",
                                                             "tif", "tiff", "heic"};
constexpr std::string_view kInvalidToken = "invalid_token";
constexpr std::string_view kNotConnected = "not_connected";

// The longest a wait sleeps between two looks at the boot-time clock. A
// thread's own waits run on the monotonic clock, which stands still while
// the machine sleeps; looking this often, a round that fell due meanwhile
// comes within a second of waking rather than a whole round later.
constexpr std::chrono::steady_clock::duration kBootTimeSlice = std::chrono::seconds(1);

std::chrono::steady_clock::duration slice_of(BootClock::duration left) {
  return std::min<std::chrono::steady_clock::duration>(left, kBootTimeSlice);
}

// Waits for a wake, or until `period` has passed by the boot-time clock;
// true when woken.
bool wait_round(WakeSignal& wake, const Clock& clock, BootClock::duration period) {
  const auto deadline = clock.boot_now() + period;
  for (auto left = period; left > left.zero(); left = deadline - clock.boot_now()) {
    if (wake.wait_for(slice_of(left))) return true;
  }
  return false;
}

// Sleeps for `duration` by the boot-time clock; false when `stop` was
// requested meanwhile.
bool sleep_unless_stopped(const Clock& clock, BootClock::duration duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  const auto deadline = clock.boot_now() + duration;
  for (auto left = duration; left > left.zero() && !stop.stop_requested(); left = deadline - clock.boot_now()) {
    cv.wait_for(lock, stop, slice_of(left), [] { return false; });
  }
  return !stop.stop_requested();
}

}  // namespace

bool is_scan_candidate(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.front() == '~') return false;
  if (name.ends_with(".tmp") || name.ends_with(".part")) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  if (std::find(kScanExtensions.begin(), kScanExtensions.end(), extension) == kScanExtensions.end()) {
    return false;
  }
  // The name goes to the service and the pages as text.
  return to_utf8_lossy(name) == name;
}

std::chrono::seconds retry_delay(std::uint32_t attempts_before) {
  const std::uint32_t doublings = std::min<std::uint32_t>(attempts_before + 1, 6);
  return std::chrono::seconds(30) * (1u << doublings);
}

// The ledger as one pass uses it: brought in step with the disk only when a
// file first needs it, so a pass that finds nothing to send costs the same
// whatever the ledger's size. Each sent digest is appended to the journal;
// the pass ends with the fold when one is due (see watcher/ledger.hpp).
class Scanner::PassLedger {
 public:
  explicit PassLedger(SentLedger& ledger) : ledger_(ledger) {}

  // False when "sent.json" or its journal exists but cannot be read: without
  // them nothing may be sent, or content sent before could go out again.
  bool usable() {
    if (!refreshed_) {
      (void)ledger_.refresh();
      refreshed_ = true;
    }
    return ledger_.usable();
  }
  bool holds(const std::string& digest) const { return ledger_.holds(digest); }
  void enter(const std::string& digest, const std::string& entered_at) {
    (void)ledger_.enter(digest, entered_at);
  }
  // Folds when the journal has grown to its share of "sent.json", or when
  // an earlier process left a journal behind (one look, at the first pass).
  void finish() {
    if (!refreshed_) {
      if (!ledger_.journal_left_behind()) return;
      (void)ledger_.refresh();
      refreshed_ = true;
    }
    if (ledger_.fold_due()) (void)ledger_.fold();
  }

 private:
  SentLedger& ledger_;
  bool refreshed_ = false;
};

std::vector<ListedFile> list_scan_candidates(const std::string& folder) {
  std::vector<ListedFile> result;
  // A folder set by hand may hold a NUL: it names no folder the pass may file into.
  if (!is_whole_path_text(folder)) return result;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return result;
  const int dir_fd = ::dirfd(dir);
  std::vector<std::pair<std::string, std::string>> claims;  // claim, scan name
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (auto scan = claimed_scan_name(name)) {
      // Only what filing may have claimed: never a folder, nor another
      // account's link.
      const auto st = stat_own_entry(dir_fd, std::string(name));
      if (st && S_ISREG(st->st_mode)) claims.emplace_back(name, std::move(*scan));
      continue;
    }
    if (!is_scan_candidate(name)) continue;
    ListedFile file;
    file.name = std::string(name);
    // A link of the user's own is sent like the scan it leads to; one that
    // another account planted is passed over and left where it is.
    const auto st = stat_own_entry(dir_fd, file.name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    file.folder = folder;
    file.path = (std::filesystem::path(folder) / file.name).string();
    file.size = static_cast<std::uint64_t>(st->st_size);
    file.written = to_system_time(st->st_mtim);
    file.identity = identity_of(*st);
    result.push_back(std::move(file));
  }
  // Left by a filing that was cut off; each is then a scan like any other,
  // and whether it was sent is the ledger's to say.
  for (const auto& [claim, scan] : claims) put_back_claim(dir_fd, claim, scan);
  ::closedir(dir);
  return result;
}

Result<OpenedFile, int> open_listed_file(const ListedFile& file) {
  const Fd folder(::open(file.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(errno);
  auto opened = open_own_entry(folder.get(), file.name);
  if (!opened) return opened;
  // Swapped since the listing: what was settled is not what would be read.
  if (opened->identity != file.identity) return fail(ESTALE);
  return opened;
}

Scanner::PassEnd Scanner::pass(const std::vector<WatchedFolder>& folders,
                               const std::string& device_token) {
  std::optional<SessionTask> session;
  if (services_.api) session.emplace(*services_.api);
  PassLedger ledger(ledger_);
  const PassTime pass_time{services_.clock->now(), services_.clock->boot_now()};
  for (const auto& folder : folders) {
    // Listed whole before anything is moved out of the folder.
    for (const auto& file : list_scan_candidates(folder.path)) {
      if (!settled(file, pass_time)) continue;
      if (const auto end = handle(folder, file, ledger, device_token, pass_time);
          end != PassEnd::finished) {
        ledger.finish();
        return end;
      }
    }
  }
  ledger.finish();
  return PassEnd::finished;
}

bool Scanner::settled(const ListedFile& file, const PassTime& pass_time) {
  return services_.runtime->file_states.with([&](std::map<std::string, FileState>& states) {
    FileState& state = states[file.path];
    const bool unchanged = file.size == state.size && file.written == state.written;
    if (!unchanged || !state.seen_since) state.seen_since = pass_time.boot;
    state.written = file.written;
    if (file.size != state.size) {
      state.size = file.size;
      return false;
    }
    // An empty file is no scan yet: scanners often make the file first and
    // write it later. It waits, recording nothing, until it holds bytes.
    if (file.size == 0) return false;
    if (file.written <= pass_time.wall) {
      // Not yet old enough. No difference of the two is taken: a file time
      // may lie as far from the pass as the clock reaches.
      if (file.written > pass_time.wall - kSettleAge) return false;
    } else {
      // Written later than now by this machine's clock: a file server whose
      // clock runs ahead, or the system time set back. Waiting for the wall
      // clock to reach it would hold the scan for as long as the lead, and
      // forever past the clock's reach; so it must have kept its size and
      // last write for the settle age by the program's own clock.
      if (!unchanged || pass_time.boot - *state.seen_since < kSettleAge) return false;
    }
    return !(state.retry_at && *state.retry_at > pass_time.boot);
  });
}

Scanner::PassEnd Scanner::handle(const WatchedFolder& folder, const ListedFile& file,
                                 PassLedger& ledger, const std::string& device_token,
                                 const PassTime& pass_time) {
  // An unreadable file or ledger: nothing is recorded and the file is simply
  // tried again at the next pass. The digest comes first: a file that cannot
  // be read costs no look at the ledger.
  // Fingerprinted through a small buffer, and the upload streams too: no file
  // is ever held in memory.
  auto opened = services_.open(file);
  if (!opened) return PassEnd::finished;
  const auto opened_as = content_stamp(opened->fd.get());
  const auto digest = digest_opened(opened->fd.get());
  const auto read_as = content_stamp(opened->fd.get());
  if (!opened_as || !digest || !read_as) return PassEnd::finished;
  // Written to while it was read, or emptied since the listing: a scanner
  // is still at work on it, and the file waits until it settles again.
  if (*opened_as != *read_as || read_as->size == 0) return PassEnd::finished;
  // Read short of its size: a share that failed a read past some point ends
  // it there as though the file ended. What was read is not the scan (an
  // annotated copy read short digests as the original it extends), so it is
  // neither sent nor filed, and is read again at the next pass.
  if (digest->bytes != read_as->size) return PassEnd::finished;
  // Filed only while its name still holds this file, as it was read.
  const ReadScan read{opened->identity, *read_as};
  if (!ledger.usable()) return PassEnd::finished;

  if (ledger.holds(digest->hex)) {
    (void)move_to_sent(folder.path, file.name, read, services_.clock->now(), services_.filing_step);
    forget(file);
    record_activity(*services_.runtime, entry(folder, file, "duplicate"));
    return PassEnd::finished;
  }

  // What is sent must still be what was fingerprinted, or the ledger would
  // hold a digest of other content: the upload hashes what it sends and cuts
  // the request off otherwise. Such a file waits for the next pass.
  const auto sent =
      services_.upload(device_token, folder.client_id, file.name, std::move(*opened), digest->hex);
  if (sent.ok()) {
    const auto entered_at = format_local_rfc3339(services_.clock->now());
    ledger.enter(digest->hex, entered_at);
    (void)move_to_sent(folder.path, file.name, read, services_.clock->now(), services_.filing_step);
    forget(file);
    const auto outcome = entry(folder, file, "sent");
    services_.callbacks.notify_outcome(outcome);
    record_activity(*services_.runtime, outcome);
    return PassEnd::finished;
  }

  const std::string& error = sent.error().text;
  if (error == kContentChanged) return PassEnd::finished;
  // Disconnected, or paired anew, while the upload waited for its session:
  // the pass's device token is no longer the workstation's.
  if (error == kNotConnected) return PassEnd::unpaired;
  if (error == kInvalidToken) {
    const auto signed_out = entry(folder, file, "signed_out", error);
    services_.callbacks.notify_outcome(signed_out);
    record_activity(*services_.runtime, signed_out);
    services_.clear_session();
    services_.callbacks.on_signed_out(device_token);
    return PassEnd::signed_out;
  }

  const std::uint32_t attempts_before =
      services_.runtime->file_states.with([&](std::map<std::string, FileState>& states) {
        FileState& state = states[file.path];
        const std::uint32_t before = state.attempts;
        state.attempts = before + 1;
        state.retry_at = pass_time.boot + retry_delay(before);
        return before;
      });
  const auto failed = entry(folder, file, "failed", error);
  if (attempts_before == 0) services_.callbacks.notify_outcome(failed);
  record_activity(*services_.runtime, failed);
  return PassEnd::finished;
}

ActivityEntry Scanner::entry(const WatchedFolder& folder, const ListedFile& file, std::string outcome,
                             std::optional<std::string> code) const {
  return {format_local_rfc3339(services_.clock->now()), file.name, folder.client_name,
          std::move(outcome), std::move(code)};
}

void Scanner::forget(const ListedFile& file) {
  services_.runtime->file_states.with(
      [&](std::map<std::string, FileState>& states) { states.erase(file.path); });
}

std::optional<PassInput> pass_gate(Locked<Config>& config, CredentialStore& credentials) {
  PassInput input;
  bool paused = false;
  bool paired = false;
  config.with([&](const Config& c) {
    paused = c.paused;
    paired = records_pairing(c);
    if (!paused) input.folders = c.folders;
  });
  if (paused || input.folders.empty()) return std::nullopt;
  auto token = read_device_token_or_ask(credentials, paired);
  if (!token) return std::nullopt;
  input.device_token = std::move(*token);
  return input;
}

ScannerServices scanner_services(const std::shared_ptr<AppState>& state, OutcomeCallbacks callbacks) {
  ScannerServices services;
  services.app_dir = state->app_dir;
  services.runtime = state->runtime;
  services.clock = std::make_shared<SystemClock>();
  services.upload = [api = state->api](const std::string& device_token, const std::string& client_id,
                                       std::string_view file_name, OpenedFile file,
                                       const std::string& digest) -> Result<void> {
    if (!api) return fail("unexpected");
    return upload_document(*api, device_token, client_id, std::move(file), file_name, digest);
  };
  services.clear_session = [api = state->api] {
    if (api) clear_session(*api);
  };
  services.api = state->api;
  services.callbacks = std::move(callbacks);
  return services;
}

void scan_loop(std::shared_ptr<AppState> state, Scanner& scanner, ScanTiming timing,
               std::stop_token stop) {
  WakeSignal& wake = state->runtime->wake;
  const std::stop_callback end_wait(stop, [&wake] { wake.signal(); });
  try {
    watch_folders(*state);
  } catch (...) {
    // Without a watcher the timer still brings every pass.
  }
  const Clock& clock = scanner.clock();
  while (!stop.stop_requested()) {
    const bool woken = wait_round(wake, clock, timing.period);
    if (stop.stop_requested()) return;
    if (woken && !sleep_unless_stopped(clock, timing.after_wake, stop)) return;
    try {
      // A folder that appeared since (a share mounted later) wakes the
      // scanner from now on, not only at the rounds.
      watch_folders_again(*state);
      if (auto input = pass_gate(*state->config, *state->credentials)) {
        (void)scanner.pass(input->folders, input->device_token);
      }
    } catch (...) {
      // Dropped like every background failure; the next cycle starts afresh.
    }
  }
}

}  // namespace pellcove
