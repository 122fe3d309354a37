#include "watcher/ledger.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "watcher/file_io.hpp"

namespace pellcove {

template <>
struct Record<Ledger> {
  static const std::vector<Field<Ledger>>& fields() {
    static const std::vector<Field<Ledger>> list = {
        {"sent", true, [](const JsonValue& v, Ledger& out, std::string& error) {
           if (v.kind != JsonValue::Kind::object) {
             error = "expected an object";
             return false;
           }
           out.sent.reserve(v.members.size());
           for (const auto& [digest, entered] : v.members) {
             if (entered.kind != JsonValue::Kind::string) {
               error = "expected a string";
               return false;
             }
             out.sent.insert_or_assign(digest, entered.text);  // a repeated key: the later wins
           }
           return true;
         }}};
    return list;
  }
};

std::optional<Ledger> parse_ledger(std::string_view bytes) { return read_json_as<Ledger>(bytes); }

std::string serialize_ledger(const Ledger& ledger) {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [digest, entered] : ledger.sent) entries[digest] = entered;
  nlohmann::json root = nlohmann::json::object();
  root["sent"] = std::move(entries);
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LoadedLedger load_ledger(const std::filesystem::path& app_dir) {
  WholeFile file = read_whole_file(app_dir / kLedgerFileName);
  // No such file, or no such folder to hold one: there is no ledger yet.
  if (file.error == ENOENT || file.error == ENOTDIR) return {{}, LedgerStatus::missing};
  if (file.error != 0) return {{}, LedgerStatus::unreadable};
  auto ledger = parse_ledger(file.bytes);
  if (!ledger) return {{}, LedgerStatus::invalid};
  return {std::move(*ledger), LedgerStatus::loaded};
}

bool save_ledger(LoadedLedger& loaded, const std::string& digest, std::string entered_at,
                 const std::filesystem::path& app_dir) {
  loaded.ledger.sent.insert_or_assign(digest, std::move(entered_at));
  if (loaded.status == LedgerStatus::unreadable) return false;
  std::error_code ec;
  std::filesystem::create_directories(app_dir, ec);
  if (ec) return false;
  if (loaded.status == LedgerStatus::invalid) {
    const auto error = move_to_free_name(app_dir / kLedgerFileName, app_dir, kSetAsideLedgerName);
    if (error && error != std::errc::no_such_file_or_directory) return false;
    loaded.status = LedgerStatus::missing;
  }
  if (write_file_atomic(app_dir / kLedgerFileName, serialize_ledger(loaded.ledger))) return false;
  loaded.status = LedgerStatus::loaded;
  return true;
}

std::error_code move_to_sent(const std::filesystem::path& folder, const std::filesystem::path& file,
                             std::chrono::system_clock::time_point now) {
  const auto target = folder / kSentFolderName / format_local_time(now, "%Y-%m");
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return ec;
  return move_to_free_name(file, target, file.filename().string());
}

}  // namespace pellcove
