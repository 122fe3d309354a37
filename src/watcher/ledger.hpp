// The sent ledger, "sent.json": the digest of every file content ever sent,
// so that the same content never goes out twice.
//
// How the ledger is kept
// ----------------------
// Rewriting "sent.json" after every sent file costs time in proportion to
// the ledger's size: with a few years of scans, recording one file costs far
// more than sending it. So each sent digest is recorded by one synced append
// to "sent.journal" (one line per entry), and "sent.json" is replaced whole
// only once the journal has grown to a share of it (and when a journal is
// found at start): the fold, which streams the old file and the journal into
// the new one. "sent.json" and the journal together are the ledger; every
// reader reads both.
//
// Reading a million entries takes a second, so what was read is kept for the
// next pass while both files are what they were on disk (the same file,
// size, modification and change time, to the nanosecond; anything else is
// read again, a file replaced through a rename being another file). What is
// kept is only the digests, as 32 bytes each in a sorted array; the time
// stamps stay on disk and go through the fold unread.
//
// What each moment of a crash leaves, and why nothing is lost:
// - during an append: a torn last line, which the reader skips (its file
//   was not filed yet, so it is sent again: the one file in flight) and the
//   next append cuts off before writing;
// - after an append, before the file is filed: the digest is on disk, so
//   the file is filed as a duplicate by the next pass;
// - while "sent.json" is being replaced: the old file is whole (the new one
//   is written beside it, synced and renamed over it) and the journal still
//   holds its entries;
// - after the replacement, before the journal is removed: the journal's
//   entries are read again over a file that already holds them; harmless,
//   and the next fold writes each digest once.
// An invalid "sent.json" is renamed aside before the fold replaces it; when
// that rename fails, nothing replaces it and the journal keeps the entries.
// A journal that exists but cannot be read stops sending, as an unreadable
// "sent.json" does.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"

namespace pellcove {

inline constexpr std::string_view kLedgerFileName = "sent.json";
inline constexpr std::string_view kLedgerJournalName = "sent.journal";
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

// A SHA-256 digest as its 32 bytes.
using DigestBytes = std::array<std::uint8_t, 32>;

// The bytes of a digest written as 64 lower-case hexadecimal digits; nothing
// for any other text, which never equals a digest the scanner computes.
std::optional<DigestBytes> digest_bytes(std::string_view hex);

// The moments of the ledger's reading, journal and fold that tests watch or
// stop a process at; a hook learns each as it is passed.
enum class LedgerStep {
  read_file,        // "sent.json" was read from disk
  read_journal,     // the journal was read from disk
  appended,         // an entry is synced in the journal
  folding,          // a fold begins
  set_aside,        // an invalid "sent.json" was renamed aside
  writing,          // the new file holds the old file's entries, not yet the journal's
  replaced,         // the new "sent.json" is in place
  journal_emptied,  // the journal is removed
};
using LedgerStepHook = std::function<void(LedgerStep)>;

// Called with each entry of a ledger, in the order it is read; a repeated
// key comes again, and the later one counts.
using LedgerEntrySink = std::function<void(std::string& digest, std::string& entered_at)>;

// Streams the entries of "sent.json"'s bytes to `sink`; fails, saying why,
// when they are not a ledger (the entries already given then count for
// nothing).
Result<void> read_ledger_bytes(std::string_view bytes, const LedgerEntrySink& sink);

// Decodes the bytes of "sent.json"; fails, saying why, when they are not a ledger.
Result<Ledger> parse_ledger(std::string_view bytes);

// The file's exact bytes: compact JSON {"sent":{...}}.
std::string serialize_ledger(const Ledger& ledger);

// The whole ledger as text, "sent.json" with the journal's entries over it.
struct LoadedLedger {
  Ledger ledger;
  LedgerStatus status = LedgerStatus::missing;
  bool journal_exists = false;
  std::uint64_t journal_size = 0;  // bytes of whole lines; anything after is torn
};

// Reads "sent.json" and the journal from `app_dir` whole, time stamps
// included: what any reader of the ledger finds on disk.
LoadedLedger load_ledger(const std::filesystem::path& app_dir);

// When the journal is folded into "sent.json": once its whole lines reach
// 1/`share` of the file's size, and no fewer than `least_bytes` bytes, so
// that the fold's cost per sent file stays the same whatever the size.
struct FoldPolicy {
  std::uint64_t share = 8;
  std::uint64_t least_bytes = 64 * 1024;
};

// What identifies a file's content without reading it.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp& other) const;
};

// The ledger of the scanner: the digests of "sent.json" and its journal,
// kept in step with the disk between passes, and the journal and fold that
// record new entries.
class SentLedger {
 public:
  explicit SentLedger(std::filesystem::path app_dir, FoldPolicy policy = {}, LedgerStepHook step = {});

  // Brings what is held in step with the disk, reading only a file that
  // changed since it was last read (two stats when nothing did).
  LedgerStatus refresh();
  // Whether a journal was left on disk by an earlier process: looked at
  // once, before anything else reads the ledger; false ever after.
  bool journal_left_behind();

  // False when "sent.json" or its journal exists but cannot be read: without
  // them nothing may be sent, or content sent before could go out again.
  bool usable() const;
  // Whether the ledger, or this process, has entered `digest`.
  bool holds(std::string_view digest) const;

  // Enters `digest` at `entered_at` with one synced append to the journal.
  // The entry is held by this process whatever happens to the file, and one
  // that could not be appended is written by the next fold; nothing is
  // written beside an unreadable ledger. Gives whether the entry is on disk.
  bool enter(const std::string& digest, const std::string& entered_at);

  // Whether the fold is due: the journal reached its share, a journal was
  // found at start, or an entry waits to be written.
  bool fold_due() const;
  // Streams "sent.json" (an invalid one is first renamed aside and kept; an
  // unreadable one is never replaced) and the journal into a new
  // "sent.json", each digest once, then removes the journal. Gives whether
  // "sent.json" now holds the ledger.
  bool fold();

  LedgerStatus status() const;
  // The distinct digests held from disk.
  std::size_t size() const;
  // Bytes of memory held between passes.
  std::size_t held_bytes() const;

 private:
  struct DigestHash {
    std::size_t operator()(const DigestBytes& d) const;
  };

  void read_file();
  void read_journal(int fd, bool found);
  void forget_journal();
  void pass_step(LedgerStep step) const;

  std::filesystem::path app_dir_;
  FoldPolicy policy_;
  LedgerStepHook step_;

  // "sent.json" as last read.
  bool file_in_step_ = false;
  FileStamp file_id_;
  LedgerStatus file_status_ = LedgerStatus::missing;
  std::vector<DigestBytes> file_digests_;  // sorted, each once

  // The journal as last read or written.
  bool journal_in_step_ = false;
  bool journal_readable_ = true;
  FileStamp journal_id_;
  std::uint64_t journal_size_ = 0;   // bytes of whole lines
  std::uint32_t journal_lines_ = 0;  // whole lines, refused ones included
  // Each key of the journal → its last line, the one the fold writes.
  std::unordered_map<DigestBytes, std::uint32_t, DigestHash> journal_;
  std::unordered_map<std::string, std::uint32_t> journal_other_keys_;  // keys that are no digest

  bool start_checked_ = false;
  bool found_at_start_ = false;

  // Every digest this process entered: a ledger that failed to save, or was
  // removed, cannot make content go out twice while it runs.
  std::unordered_set<DigestBytes, DigestHash> this_run_;
  // Entries whose append failed, for the next fold to write.
  std::unordered_map<std::string, std::string> unrecorded_;
};

}  // namespace pellcove
