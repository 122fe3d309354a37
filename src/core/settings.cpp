/*
 * Maps the settings file to and from Config and replaces it on disk as a whole. Reading goes
 * through the field tables of Record<Config> and Record<WatchedFolder>. A file that is present but
 * unreadable or refused gives the defaults and is marked rejected. save_settings then renames that
 * file aside before writing the bytes of serialize_settings through write_file_atomic. The rename
 * helpers never overwrite: where the file system cannot refuse a replacement itself, they look
 * first and then rename.
 */
#include "core/settings.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.hpp"
#include "core/regular_file.hpp"
#include "core/result.hpp"
#include "core/state.hpp"

namespace pellcove {

const std::vector<Field<WatchedFolder>>& Record<WatchedFolder>::fields() {
  static const std::vector<Field<WatchedFolder>> fields = {
      required_field("path", &WatchedFolder::path),
      required_field("client_id", &WatchedFolder::client_id),
      required_field("client_name", &WatchedFolder::client_name),
  };
  return fields;
}

const std::vector<Field<Config>>& Record<Config>::fields() {
  // Each Config key is declared optional, while a folder entry declares all three of its keys
  // required.
  static const std::vector<Field<Config>> fields = {
      optional_field("server", &Config::server),
      optional_field("user_email", &Config::user_email),
      optional_field("device_id", &Config::device_id),
      optional_field("folders", &Config::folders),
      optional_field("paused", &Config::paused),
      optional_field("language", &Config::language),
      optional_field("taxcycle_dir", &Config::taxcycle_dir),
      optional_field("taxcycle_returns", &Config::taxcycle_returns),
  };
  return fields;
}

// Either value alone counts as pairing; a default Config has neither, so it records none.
bool records_pairing(const Config& config) {
  return config.device_id.has_value() || config.user_email.has_value();
}

Result<Config> parse_settings(std::string_view bytes) {
  return read_json_as<Config>(bytes);
}

nlohmann::ordered_json folders_json(const std::vector<WatchedFolder>& folders) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& folder : folders) {
    out.push_back({{"path", folder.path}, {"client_id", folder.client_id}, {"client_name", folder.client_name}});
  }
  return out;
}

std::string serialize_settings(const Config& config) {
  // The map keeps its keys sorted, so the returns object is written in key order.
  nlohmann::ordered_json returns = nlohmann::ordered_json::object();
  for (const auto& [key, path] : config.taxcycle_returns) returns[key] = path;

  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["server"] = config.server;
  root["user_email"] = text_or_null(config.user_email);
  root["device_id"] = text_or_null(config.device_id);
  root["folders"] = folders_json(config.folders);
  root["paused"] = config.paused;
  root["language"] = text_or_null(config.language);
  root["taxcycle_dir"] = text_or_null(config.taxcycle_dir);
  root["taxcycle_returns"] = std::move(returns);
  // Two-space indent, no ASCII escaping, and invalid UTF-8 replaced rather than thrown on, so one
  // odd byte in a path cannot stop a save.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

LoadedSettings read_settings_file(const std::filesystem::path& app_dir) {
  const auto path = app_dir / kSettingsFileName;
  auto bytes = read_whole_file(path);
  if (!bytes) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as present. A failed
    // read with nothing at the path is a first run, and the defaults are not marked rejected. A
    // file that exists but cannot be read is marked rejected, so the next save does not silently
    // overwrite it.
    const bool present = std::filesystem::symlink_status(path, ec).type() !=
                         std::filesystem::file_type::not_found;
    return {Config{}, present && !ec};
  }
  auto config = parse_settings(*bytes);
  // Read but refused by the parser: also rejected.
  if (!config) return {Config{}, true};
  return {std::move(*config), false};
}

Config load_settings(const std::filesystem::path& app_dir) {
  return read_settings_file(app_dir).config;
}

Result<void> set_aside_rejected_settings(const std::filesystem::path& app_dir) {
  const auto from = app_dir / kSettingsFileName;
  const std::string stem =
      "settings.rejected-" + format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M-%S");
  // Tries stem.json, then stem_2.json up to stem_99.json. ENOENT means the file is already gone,
  // which counts as done. Any error other than EEXIST stops at once. When all 99 names are taken,
  // the save fails with EEXIST's text.
  for (int n = 1; n <= 99; ++n) {
    const std::string name = n == 1 ? stem + ".json" : stem + "_" + std::to_string(n) + ".json";
    auto moved = rename_no_replace(from, app_dir / name);
    if (moved || moved.error() == ENOENT) return {};
    if (moved.error() != EEXIST) return fail(Error::from_errno(moved.error()));
  }
  return fail(Error::from_errno(EEXIST));
}

Result<void> save_settings(AppState& state) {
  // The whole save runs under the settings lock, so only one save at a time reads and clears the
  // rejected flag and writes the file.
  return state.config->with([&](const Config& config) -> Result<void> {
    std::error_code ec;
    // The application directory may not exist yet at the first save.
    std::filesystem::create_directories(state.app_dir, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    // One stray byte from a hand edit must not cost every folder and link:
    // the refused file is kept, and while it cannot be, it is not replaced.
    if (state.settings_rejected) {
      if (auto set_aside = set_aside_rejected_settings(state.app_dir); !set_aside) return set_aside;
      // Cleared only after the rename succeeds, so a failed set-aside is tried again at the next
      // save, and until then nothing is written.
      state.settings_rejected = false;
    }
    return write_file_atomic(state.app_dir / kSettingsFileName, serialize_settings(config));
  });
}

Result<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<void, int> rename_no_replace_at(int from_folder, const char* from, int to_folder, const char* to) {
  // RENAME_NOREPLACE has the kernel refuse an existing target within the rename itself.
  if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return {};
  // Where the file system cannot refuse a replacement itself, look first.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(errno);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW: a link at `to`, even one that points nowhere, counts as taken.
  if (::fstatat(to_folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(EEXIST);
  if (::renameat(from_folder, from, to_folder, to) != 0) return fail(errno);
  return {};
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  // "settings.json" becomes "settings.tmp", "a.tar.gz" becomes "a.tar.tmp", and a name with no
  // extension such as "config" becomes "config.tmp".
  if (target.filename().has_extension()) {
    temp.replace_extension("tmp");
  } else {
    temp += ".tmp";
  }
  return temp;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const auto temp = temporary_path_for(target);
  // Mode 0600 leaves the new file to its owner alone, and the rename carries that mode to the
  // target. O_TRUNC clears a ".tmp" left behind by an interrupted write.
  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return fail(Error::from_errno(errno));
  if (auto written = write_all(file.get(), bytes); !written) return fail(Error::from_errno(written.error()));
  // The data is flushed before the rename, so the target name never points at bytes not yet on
  // disk.
  if (::fsync(file.get()) != 0) return fail(Error::from_errno(errno));
  // close can report a deferred write error, so its result is checked as well.
  if (!file.close()) return fail(Error::from_errno(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Error::from_errno(errno));
  // Flush the folder too, or the rename may be lost with the power.
  const auto folder = target.parent_path();
  (void)sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
  return {};
}

}  // namespace pellcove
