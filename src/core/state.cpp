/*
 * Holds the shared-state helpers: the scanner's wake-up signal, the recent-activity list, the
 * listing of waiting printed PDFs, the compact JSON the pages read, and the time-stamp formatting
 * they use. Each shape has one encoder, so an event or printed item sent alone reads exactly as it
 * does inside the snapshot. Time stamps are built from whole seconds, the nanoseconds within them
 * and the local offset from the C library, and the time zone is read again for every stamp.
 */
#include "core/state.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/text.hpp"

namespace pellcove {

// The flag is stored under the lock and the notify comes after the lock is released. A waiter that
// wakes therefore finds the flag set, and a signal sent while nobody waits stays stored.
void WakeSignal::signal() {
  {
    std::lock_guard lock(mutex_);
    stored_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // The predicate form returns true at once when a signal is already stored and sleeps on through
  // spurious wake-ups.
  bool woken = cv_.wait_for(lock, timeout, [this] { return stored_; });
  // Cleared whether woken or timed out, so several signals before one wait collapse into a single
  // wake-up.
  stored_ = false;
  return woken;
}

namespace {

nlohmann::ordered_json activity_json(const ActivityEntry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at"] = entry.at;
  j["file"] = entry.file;
  j["client"] = entry.client;
  j["outcome"] = entry.outcome;
  j["code"] = text_or_null(entry.code);
  return j;
}

nlohmann::ordered_json printed_json(const PendingPrint& item) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = item.id;
  j["suggested_name"] = item.suggested_name;
  j["printed_at"] = item.printed_at;
  j["bytes"] = item.bytes;
  return j;
}

// An indent of -1 gives a single line without spaces, and invalid UTF-8 in a file or client name
// is replaced rather than thrown on.
std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string serialize_snapshot(const StateSnapshot& snapshot) {
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& entry : snapshot.events) events.push_back(activity_json(entry));
  nlohmann::ordered_json printed = nlohmann::ordered_json::array();
  for (const auto& item : snapshot.printed) printed.push_back(printed_json(item));

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["connected"] = snapshot.connected;
  j["keyring_locked"] = snapshot.keyring_locked;
  j["user_email"] = text_or_null(snapshot.user_email);
  j["server"] = snapshot.server;
  j["folders"] = folders_json(snapshot.folders);
  j["paused"] = snapshot.paused;
  j["language"] = text_or_null(snapshot.language);
  j["events"] = std::move(events);
  j["printed"] = std::move(printed);
  j["print_folder_shared"] = snapshot.print_folder_shared;
  j["version"] = snapshot.version;
  return compact(j);
}

std::string serialize_activity_event(const ActivityEntry& entry) {
  return compact(activity_json(entry));
}

std::string serialize_printed_item(const PendingPrint& item) { return compact(printed_json(item)); }

void record_activity(RuntimeState& runtime, ActivityEntry entry) {
  runtime.activity.with([&](std::vector<ActivityEntry>& activity) {
    // The newest entry goes to the front; a 51st entry pushes the oldest off the back, keeping
    // kActivityLimit.
    activity.insert(activity.begin(), std::move(entry));
    if (activity.size() > kActivityLimit) activity.resize(kActivityLimit);
  });
}

std::vector<PendingPrint> list_printed(const std::filesystem::path& app_dir) {
  std::vector<PendingPrint> result;
  const auto folder = app_dir / kPrintedFolderName;
  DIR* dir = ::opendir(folder.c_str());
  // When there is no printed folder yet, the result is an empty list, not a failure.
  if (!dir) return result;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto dot = name.rfind('.');
    // Only names ending in exactly "pdf" after a dot with something before it are kept: ".pdf" and
    // "report.PDF" are skipped, "a.b.pdf" is kept.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "pdf") continue;
    struct stat st {};
    // A flag of 0 follows links, so a link to a PDF is listed with its target's size and time. An
    // entry that vanished since readdir is skipped.
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0) continue;
    PendingPrint item;
    item.id = trim_pdf_suffix(to_utf8_lossy(name));
    item.suggested_name = "Printed " + item.id + ".pdf";
    item.printed_at = format_local_rfc3339(st.st_mtim);
    item.bytes = static_cast<std::uint64_t>(st.st_size);
    result.push_back(std::move(item));
  }
  ::closedir(dir);
  // Byte-wise text order, newest first; equal times keep the listing's order.
  std::stable_sort(result.begin(), result.end(), [](const PendingPrint& a, const PendingPrint& b) {
    return a.printed_at > b.printed_at;
  });
  return result;
}

namespace {

// Whole seconds and the nanoseconds within the second kept apart, so that
// any time a file can carry is written, not only what the clock reaches.
std::string format_rfc3339_parts(std::chrono::sys_seconds time, long nanos,
                                 std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // The offset is added before the split into date and clock, so every field is local: 23:30 UTC
  // at offset -05:00 prints 18:30.
  const auto local = time + utc_offset;
  // floor, not truncation, keeps times before the epoch on the right day: one second before it
  // falls on the previous day at 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{local - day};

  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld",
                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                        static_cast<long>(clock.minutes().count()),
                        static_cast<long>(clock.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Uses the fewest digit groups that hold the fraction: 500000000 ns gives .500, 250000 gives
    // .000250, and 1500 gives .000001500.
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%03ld", static_cast<long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%06ld", static_cast<long>(nanos / 1'000));
    } else {
      n = std::snprintf(buffer, sizeof buffer, ".%09ld", static_cast<long>(nanos));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  const auto offset_minutes = duration_cast<minutes>(utc_offset).count();
  // Sign and magnitude are written apart, so -210 minutes prints -03:30, not -03:-30.
  const auto magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  n = std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+',
                    static_cast<long>(magnitude / 60), static_cast<long>(magnitude % 60));
  out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// The machine's local time now. localtime_r keeps the zone the process
// first read; tzset reads it again (the zone's file changed, or TZ), so a
// change of the time zone shows at the next time stamp and month folder.
std::tm local_time_of(std::time_t seconds) {
  ::tzset();
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

std::chrono::seconds local_offset_at(std::time_t seconds) {
  // tm_gmtoff is the offset east of UTC in force at that moment, so daylight saving is applied per
  // stamp, not taken from now.
  return std::chrono::seconds(local_time_of(seconds).tm_gmtoff);
}

}  // namespace

std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time,
                           std::chrono::seconds utc_offset) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // floor rounds down even before the epoch, so the remainder is always from 0 up to just under
  // one second of nanoseconds.
  return format_rfc3339_parts(seconds, static_cast<long>((time - seconds).count()), utc_offset);
}

std::string format_local_rfc3339(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // The offset is looked up at the stamp's own second.
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(time),
                        local_offset_at(seconds));
}

std::string format_local_rfc3339(const struct timespec& time) {
  // tv_sec goes in without passing through system_clock, so a file year beyond the clock's
  // nanosecond reach still formats.
  return format_rfc3339_parts(std::chrono::sys_seconds(std::chrono::seconds(time.tv_sec)),
                              static_cast<long>(time.tv_nsec), local_offset_at(time.tv_sec));
}

std::string now_rfc3339() { return format_local_rfc3339(std::chrono::system_clock::now()); }

std::string format_local_time(std::chrono::system_clock::time_point time, const char* format) {
  const std::tm local = local_time_of(std::chrono::system_clock::to_time_t(time));
  char buffer[64];
  // Callers pass fixed formats; the parameter only names which one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const auto length = std::strftime(buffer, sizeof buffer, format, &local);
#pragma GCC diagnostic pop
  // strftime gives 0 when the text would not fit in 64 bytes, and the result is then empty.
  return std::string(buffer, length);
}

std::chrono::system_clock::time_point to_system_time(const struct timespec& time) {
  using std::chrono::system_clock;
  // The clock counts nanoseconds in 64 bits, from 1678 to 2262; a file may
  // carry any time at all. Beyond that range it stays beyond every reading
  // of the clock.
  constexpr auto kReach =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  // kReach is one second short of the clock's limit, so adding under a second of nanoseconds to
  // any tv_sec below it cannot overflow. Anything at or beyond it clamps to the latest reading,
  // and the mirror bound clamps to the earliest.
  if (time.tv_sec >= kReach) return system_clock::time_point::max();
  if (time.tv_sec <= -kReach) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

}  // namespace pellcove
