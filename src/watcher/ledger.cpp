#include "watcher/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/fd.hpp"
#include "core/json_record.hpp"
#include "core/regular_file.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "watcher/file_io.hpp"

namespace pellcove {

template <>
struct Record<Ledger> {
  static const std::vector<Field<Ledger>>& fields() {
    static const std::vector<Field<Ledger>> list = {
        {"sent", true, [](const JsonValue& v, Ledger& out) -> Result<void> {
           if (v.kind != JsonValue::Kind::object) return fail("expected an object");
           out.sent.reserve(v.members.size());
           for (const auto& [digest, entered] : v.members) {
             if (entered.kind != JsonValue::Kind::string) return fail("expected a string");
             out.sent.insert_or_assign(digest, entered.text);  // a repeated key: the later wins
           }
           return {};
         }}};
    return list;
  }
};

Result<Ledger> parse_ledger(std::string_view bytes) { return read_json_as<Ledger>(bytes); }

std::string serialize_ledger(const Ledger& ledger) {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [digest, entered] : ledger.sent) entries[digest] = entered;
  nlohmann::json root = nlohmann::json::object();
  root["sent"] = std::move(entries);
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// One journal line: a compact JSON array [digest, time], whose escapes keep
// any line break out of it.
std::string journal_line(const std::string& digest, const std::string& entered_at) {
  return nlohmann::json::array({digest, entered_at})
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

// Puts the entries of the journal's whole lines into `loaded`; a line that
// cannot be read is skipped, and what follows the last line break is torn.
void apply_journal(std::string_view bytes, LoadedLedger& loaded) {
  const auto end = bytes.rfind('\n');
  loaded.journal_size = end == std::string_view::npos ? 0 : end + 1;
  std::string_view whole = bytes.substr(0, loaded.journal_size);
  while (!whole.empty()) {
    const auto line_end = whole.find('\n');
    const auto line = whole.substr(0, line_end);
    whole.remove_prefix(line_end + 1);
    // Read as strictly as "sent.json": a NUL byte or a byte-order mark makes
    // the line one that cannot be read, not a shorter or different entry.
    const auto entry = parse_json_strict(line);
    if (!entry || entry->kind != JsonValue::Kind::array || entry->items.size() != 2) continue;
    const auto& digest = entry->items[0];
    const auto& entered = entry->items[1];
    if (digest.kind != JsonValue::Kind::string || entered.kind != JsonValue::Kind::string) continue;
    loaded.ledger.sent.insert_or_assign(digest.text, entered.text);
  }
}

bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

Result<void, int> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

void pass_step(const LedgerStepHook& step, LedgerStep at) {
  if (step) step(at);
}

}  // namespace

LoadedLedger load_ledger(const std::filesystem::path& app_dir) {
  LoadedLedger loaded;
  {
    auto file = read_whole_file(app_dir / kLedgerFileName);
    // No such file, or no such folder to hold one: there is no ledger yet.
    if (!file && is_absent(file.error())) {
      loaded.status = LedgerStatus::missing;
    } else if (!file) {
      return {{}, LedgerStatus::unreadable};
    } else if (auto ledger = parse_ledger(*file)) {
      loaded = {std::move(*ledger), LedgerStatus::loaded};
    } else {
      loaded.status = LedgerStatus::invalid;
    }
  }  // the file's bytes are let go before the journal is read
  auto journal = read_whole_file(app_dir / kLedgerJournalName);
  if (!journal && is_absent(journal.error())) return loaded;
  if (!journal) return {{}, LedgerStatus::unreadable};
  loaded.journal_exists = true;
  apply_journal(*journal, loaded);
  return loaded;
}

bool journal_entry(LoadedLedger& loaded, const std::string& digest, const std::string& entered_at,
                   const std::filesystem::path& app_dir, const LedgerStepHook& step) {
  loaded.ledger.sent.insert_or_assign(digest, entered_at);
  if (loaded.status == LedgerStatus::unreadable) return false;
  std::error_code ec;
  std::filesystem::create_directories(app_dir, ec);
  if (ec) return false;
  const auto path = app_dir / kLedgerJournalName;
  const Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  const int fd = file.get();
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string line = journal_line(digest, entered_at);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > loaded.journal_size) {
    // A torn line from an append that never finished: cut it off.
    if (::ftruncate(fd, static_cast<off_t>(loaded.journal_size)) != 0) return false;
  } else if (size < loaded.journal_size) {
    // Shortened behind our back: end whatever line it ends in.
    loaded.journal_size = size;
    if (size > 0) line.insert(0, "\n");
  }
  if (!write_all_at(fd, line, loaded.journal_size) || ::fdatasync(fd) != 0) return false;
  // A new journal's name must survive a crash too.
  if (!loaded.journal_exists && !sync_folder(app_dir)) return false;
  loaded.journal_exists = true;
  loaded.journal_size += line.size();
  pass_step(step, LedgerStep::appended);
  return true;
}

bool fold_ledger(LoadedLedger& loaded, const std::filesystem::path& app_dir, const LedgerStepHook& step) {
  if (loaded.status == LedgerStatus::unreadable) return false;
  pass_step(step, LedgerStep::folding);
  std::error_code ec;
  std::filesystem::create_directories(app_dir, ec);
  if (ec) return false;
  if (loaded.status == LedgerStatus::invalid) {
    const auto set_aside = move_to_free_name(app_dir / kLedgerFileName, app_dir, kSetAsideLedgerName);
    if (!set_aside && set_aside.error() != ENOENT) return false;
    loaded.status = LedgerStatus::missing;
    pass_step(step, LedgerStep::set_aside);
  }
  if (!write_file_atomic(app_dir / kLedgerFileName, serialize_ledger(loaded.ledger))) return false;
  loaded.status = LedgerStatus::loaded;
  pass_step(step, LedgerStep::replaced);
  if (loaded.journal_exists) {
    // Only now that the replacement is on disk may its entries leave the journal.
    if (::unlink((app_dir / kLedgerJournalName).c_str()) != 0 && errno != ENOENT) return true;
    (void)sync_folder(app_dir);
    loaded.journal_exists = false;
    loaded.journal_size = 0;
    pass_step(step, LedgerStep::journal_emptied);
  }
  return true;
}

Result<void, int> move_to_sent(const std::filesystem::path& folder, const std::filesystem::path& file,
                               std::chrono::system_clock::time_point now) {
  const auto target = folder / kSentFolderName / format_local_time(now, "%Y-%m");
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return fail(ec.value());
  return move_to_free_name(file, target, file.filename().string());
}

}  // namespace pellcove
