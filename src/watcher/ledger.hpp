// The sent ledger, "sent.json": the digest of every file content ever sent,
// so that the same content never goes out twice. And the filing of handled
// files into "Sent to Pellcove" by month.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace pellcove {

inline constexpr std::string_view kLedgerFileName = "sent.json";
inline constexpr std::string_view kSentFolderName = "Sent to Pellcove";
// Where an unreadable-as-JSON ledger is kept before a new one is written.
inline constexpr std::string_view kSetAsideLedgerName = "sent.invalid.json";

struct Ledger {
  // digest (64 lower-case hex digits) → local time it was entered
  std::unordered_map<std::string, std::string> sent;
};

enum class LedgerStatus {
  loaded,      // read and valid
  missing,     // no file yet: the ledger is truly empty
  unreadable,  // the file exists but could not be read: nothing may be sent
  invalid,     // read but not a ledger: kept aside before the next write
};

struct LoadedLedger {
  Ledger ledger;
  LedgerStatus status = LedgerStatus::missing;
};

// Decodes the bytes of "sent.json"; nothing when they are not a ledger.
std::optional<Ledger> parse_ledger(std::string_view bytes);

// The file's exact bytes: compact JSON {"sent":{...}}.
std::string serialize_ledger(const Ledger& ledger);

// Reads "sent.json" from `app_dir`.
LoadedLedger load_ledger(const std::filesystem::path& app_dir);

// Enters `digest` at `entered_at` and rewrites "sent.json". The entry stays in
// `ledger` whatever happens to the file. A file that could not be read is
// never overwritten, and an invalid one is first renamed aside (kept).
// Failures are silent; gives whether the file now holds the ledger.
bool save_ledger(LoadedLedger& ledger, const std::string& digest, std::string entered_at,
                 const std::filesystem::path& app_dir);

// Moves `file` into "Sent to Pellcove/YYYY-MM" (the local month of `now`)
// inside `folder`, under its own name or the first free "name (n).ext".
std::error_code move_to_sent(const std::filesystem::path& folder, const std::filesystem::path& file,
                             std::chrono::system_clock::time_point now);

}  // namespace pellcove
