// The one record of shared state of the running program, its run-time part,
// the recent-activity list and the state snapshot the pages render.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/boot_clock.hpp"
#include "core/settings.hpp"

namespace pellcove {

class ApiClient;
class CredentialStore;
class FolderWatcher;
class Opener;

inline constexpr std::string_view kAppVersion = PELLCOVE_VERSION;
inline constexpr std::string_view kAppIdentifier = "com.pellcove.desktop";
inline constexpr std::size_t kActivityLimit = 50;

// A value behind its own mutex. No code holds two of these at once.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Runs `f` only when the lock is free right now; false when it was not.
  template <class F>
  bool try_with(F&& f) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    f(value_);
    return true;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// Whether the settings ask for French, read without waiting: while they are
// busy, English will do. For background work that must never wait on them.
inline bool french_now(Locked<Config>& config) {
  bool french = false;
  config.try_with([&](const Config& settings) { french = settings.language == "fr"; });
  return french;
}

// Wakes the scanner. A signal while nobody waits is kept, as one.
class WakeSignal {
 public:
  void signal();
  // Returns at once, consuming it, when a wake-up is stored; otherwise waits up
  // to `timeout` for one. True when woken, false when the time ran out.
  bool wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stored_ = false;
};

struct ActivityEntry {
  std::string at;
  std::string file;
  std::string client;
  std::string outcome;  // "sent", "duplicate", "failed" or "signed_out"
  std::optional<std::string> code;

  bool operator==(const ActivityEntry&) const = default;
};

// The scanner's memory of one file between passes.
struct FileState {
  std::uint64_t size = 0;  // as listed at the last look
  // The last write as listed at the last look, and the look (boot time) that
  // first saw the file with this size and last write: a file whose last
  // write lies ahead of the clock (another machine's clock, the system time
  // set back) is aged from that look instead.
  std::chrono::system_clock::time_point written{};
  std::optional<BootClock::time_point> seen_since;
  // Not tried again before this boot time; set by a failed send. No step of
  // the system time stretches or shortens the back-off.
  std::optional<BootClock::time_point> retry_at;
  std::uint32_t attempts = 0;  // failed sends since the entry was made
};

struct RuntimeState {
  Locked<std::vector<ActivityEntry>> activity;  // newest first, at most 50
  WakeSignal wake;
  Locked<std::map<std::string, FileState>> file_states;
};

struct PendingPrint {
  std::string id;
  std::string suggested_name;
  std::string printed_at;
  std::uint64_t bytes = 0;

  bool operator==(const PendingPrint&) const = default;
};

struct AppState {
  std::filesystem::path app_dir;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<Locked<Config>> config;
  std::shared_ptr<RuntimeState> runtime;
  Locked<std::shared_ptr<FolderWatcher>> watcher;
  // Where the device token lives; read anew each time it is needed.
  std::shared_ptr<CredentialStore> credentials;
  // Opens hand-off folders and return files on the desktop; none opens nothing.
  std::shared_ptr<Opener> opener;
  // The settings file on disk was rejected when read (see LoadedSettings).
  // Set before the state is shared; then only `save_settings` reads and
  // clears it, under the settings lock.
  bool settings_rejected = false;
};

struct StateSnapshot {
  bool connected = false;
  // The device token is stored but its keyring is locked: nothing is sent
  // until the desktop unlocks it.
  bool keyring_locked = false;
  std::optional<std::string> user_email;
  std::string server;
  std::vector<WatchedFolder> folders;
  bool paused = false;
  std::optional<std::string> language;
  std::vector<ActivityEntry> events;
  std::vector<PendingPrint> printed;
  // Printed documents still reach this account through the print folder that
  // earlier versions shared between every account: the printer must be added
  // again to keep them private.
  bool print_folder_shared = false;
  std::string version;
};

std::string serialize_snapshot(const StateSnapshot& snapshot);
std::string serialize_activity_event(const ActivityEntry& entry);
std::string serialize_printed_item(const PendingPrint& item);

void record_activity(RuntimeState& runtime, ActivityEntry entry);

// The waiting printed documents in `app_dir`/printed, newest first.
std::vector<PendingPrint> list_printed(const std::filesystem::path& app_dir);
inline constexpr std::string_view kPrintedFolderName = "printed";

// RFC 3339 with the given UTC offset: a fraction only when there are
// nanoseconds (3, 6 or 9 digits, the fewest that hold them), and "+00:00"
// rather than "Z".
std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time,
                           std::chrono::seconds utc_offset);
// `time` in the machine's local time zone with the offset in force then.
std::string format_local_rfc3339(std::chrono::system_clock::time_point time);
// A file time as the file system reports it, whatever its year.
std::string format_local_rfc3339(const struct timespec& time);
// The current local time stamp.
std::string now_rfc3339();
// `time` in the machine's local time zone, written by strftime's `format`.
std::string format_local_time(std::chrono::system_clock::time_point time, const char* format);
// A file time as the file system reports it (for instance a stat's st_mtim);
// one outside the clock's reach becomes its earliest or latest reading.
std::chrono::system_clock::time_point to_system_time(const struct timespec& time);

}  // namespace pellcove
