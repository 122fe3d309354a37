// The sent ledger, "sent.json": the digest of every file content ever sent,
// so that the same content never goes out twice. And the filing of handled
// files into "Sent to Pellcove" by month.
//
// Why a journal beside "sent.json"
// --------------------------------
// Rewriting "sent.json" after every sent file costs time in proportion to
// the ledger's size: with a few years of scans, recording one file costs far
// more than sending it. So within a pass each sent digest is recorded by one
// synced append to "sent.journal" (one line per entry), and "sent.json" is
// replaced whole only once, when the pass ends (the fold). The journal is
// read together with "sent.json" whenever a pass loads the ledger, and
// emptied (removed) only once the replacement is on disk.
//
// What each moment of a crash leaves, and why nothing is lost:
// - during an append: a torn last line, which the reader skips (its file
//   was not filed yet, so it is sent again: the one file in flight) and the
//   next append cuts off before writing;
// - after an append, before the file is filed: the digest is on disk, so
//   the file is filed as a duplicate by the next pass;
// - while "sent.json" is being replaced: the old file is whole (the new one
//   is written beside it, synced and renamed over it) and the journal still
//   holds the pass's entries;
// - after the replacement, before the journal is removed: the journal's
//   entries are read again over a file that already holds them; harmless.
// An invalid "sent.json" is renamed aside before the fold replaces it; when
// that rename fails, nothing replaces it and the journal keeps the entries.
// A journal that exists but cannot be read stops sending, as an unreadable
// "sent.json" does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"

namespace pellcove {

inline constexpr std::string_view kLedgerFileName = "sent.json";
inline constexpr std::string_view kLedgerJournalName = "sent.journal";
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
  unreadable,  // "sent.json" or the journal exists but could not be read: nothing may be sent
  invalid,     // read but not a ledger: kept aside before the next write
};

struct LoadedLedger {
  Ledger ledger;  // "sent.json" with the journal's entries over it
  LedgerStatus status = LedgerStatus::missing;
  bool journal_exists = false;
  std::uint64_t journal_size = 0;  // bytes of whole lines; anything after is torn
};

// The moments of the journal and the fold after which a kill is worth
// testing; a hook learns each as it is passed.
enum class LedgerStep { appended, folding, set_aside, replaced, journal_emptied };
using LedgerStepHook = std::function<void(LedgerStep)>;

// Decodes the bytes of "sent.json"; fails, saying why, when they are not a ledger.
Result<Ledger> parse_ledger(std::string_view bytes);

// The file's exact bytes: compact JSON {"sent":{...}}.
std::string serialize_ledger(const Ledger& ledger);

// Reads "sent.json" and the journal from `app_dir`.
LoadedLedger load_ledger(const std::filesystem::path& app_dir);

// Enters `digest` at `entered_at` with one synced append to the journal. The
// entry stays in `loaded` whatever happens to the file; nothing is written
// beside an unreadable ledger. Gives whether the entry is on disk.
bool journal_entry(LoadedLedger& loaded, const std::string& digest, const std::string& entered_at,
                   const std::filesystem::path& app_dir, const LedgerStepHook& step = {});

// Replaces "sent.json" with the whole of `loaded` (an invalid one is first
// renamed aside and kept; an unreadable one is never replaced), then removes
// the journal. Gives whether "sent.json" now holds the ledger.
bool fold_ledger(LoadedLedger& loaded, const std::filesystem::path& app_dir,
                 const LedgerStepHook& step = {});

// Moves `file` into "Sent to Pellcove/YYYY-MM" (the local month of `now`)
// inside `folder`, under its own name or the first free "name (n).ext";
// fails with the errno.
Result<void, int> move_to_sent(const std::filesystem::path& folder, const std::filesystem::path& file,
                               std::chrono::system_clock::time_point now);

}  // namespace pellcove
