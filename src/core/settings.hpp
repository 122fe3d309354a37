// The user's choices, kept in "settings.json" in the application directory.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace pellcove {

struct AppState;

// The service's default regional endpoint; no command changes it.
inline constexpr std::string_view default_server = "https://ca.api.pellcove.com";

struct WatchedFolder {
  std::string path;
  std::string client_id;
  std::string client_name;

  bool operator==(const WatchedFolder&) const = default;
};

struct Config {
  std::string server{default_server};
  std::optional<std::string> user_email;
  std::optional<std::string> device_id;
  std::vector<WatchedFolder> folders;
  bool paused = false;
  std::optional<std::string> language;
  std::optional<std::string> taxcycle_dir;
  std::map<std::string, std::string> taxcycle_returns;

  bool operator==(const Config&) const = default;
};

// Whether the settings say this workstation was paired (and not
// disconnected since): what a locked keyring leaves to tell it.
bool records_pairing(const Config& config);

template <>
struct Record<WatchedFolder> {
  static const std::vector<Field<WatchedFolder>>& fields();
};
template <>
struct Record<Config> {
  static const std::vector<Field<Config>>& fields();
};

inline constexpr std::string_view kSettingsFileName = "settings.json";

// Decodes the bytes of a settings file; fails, saying which, when they break a reader rule.
Result<Config> parse_settings(std::string_view bytes);

// The file's exact bytes: two-space pretty layout, all eight keys in order,
// no newline after the final brace.
std::string serialize_settings(const Config& config);

// The watched folders as the settings file and the state snapshot both write
// them: path, client_id, client_name, in that order.
nlohmann::ordered_json folders_json(const std::vector<WatchedFolder>& folders);

struct LoadedSettings {
  Config config;
  // A file is there but could not be read or was refused: the defaults are in
  // use, and the first save sets the file aside before it writes.
  bool rejected = false;
};

// Reads "settings.json" in `app_dir`; any failure gives the default Config.
LoadedSettings read_settings_file(const std::filesystem::path& app_dir);
Config load_settings(const std::filesystem::path& app_dir);

// Renames the rejected "settings.json" in `app_dir` to
// "settings.rejected-<local time>.json", never over another file. A file that
// is gone already is no failure.
Result<void> set_aside_rejected_settings(const std::filesystem::path& app_dir);

// Writes the settings as they are now, holding the settings lock while it
// writes so that saves never interleave; a rejected file is first set aside,
// and when that fails nothing is written. A failure's text is "<os message>
// (os error N)". The caller must not hold the settings lock.
Result<void> save_settings(AppState& state);

// Replaces `target` as a whole: the bytes go to the sibling ".tmp" file, which
// is flushed to disk and renamed over the target; then the folder is flushed so
// that the rename itself survives a crash. On failure the target is unchanged
// and the error's text ("<os message> (os error N)") is given.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The sibling path `write_file_atomic` writes first: the extension replaced by
// "tmp", or ".tmp" appended when the name has none.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Renames `from` to `to` unless something already has that name (EEXIST);
// fails with the errno.
Result<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same, each name taken in the folder open as `from_folder` or
// `to_folder` (or AT_FDCWD), so that no link on the way is looked up again.
Result<void, int> rename_no_replace_at(int from_folder, const char* from, int to_folder, const char* to);

}  // namespace pellcove
