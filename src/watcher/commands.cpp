#include "watcher/commands.hpp"

#include "api/snapshot.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "watcher/folder_watcher.hpp"

namespace pellcove {

CommandReply add_folder(AppState& state, std::string path, std::string client_id,
                        std::string client_name) {
  if (!is_whole_path_text(path)) return fail("invalid_request");
  // Taken, it would be listed and never scanned: no such folder exists.
  if (is_lossy_path_text(path)) return fail(std::string(kUnusableFolderName));
  // A path already watched is replaced, and its entry moves to the end.
  state.config->with([&](Config& config) {
    std::erase_if(config.folders, [&](const WatchedFolder& f) { return f.path == path; });
    config.folders.push_back({std::move(path), std::move(client_id), std::move(client_name)});
  });
  if (auto saved = save_settings(state); !saved) return fail(saved.error());
  watch_folders(state);
  state.runtime->wake.signal();
  return snapshot_reply(state);
}

CommandReply remove_folder(AppState& state, std::string path) {
  state.config->with([&](Config& config) {
    std::erase_if(config.folders, [&](const WatchedFolder& f) { return f.path == path; });
  });
  if (auto saved = save_settings(state); !saved) return fail(saved.error());
  watch_folders(state);
  return snapshot_reply(state);
}

CommandReply scan_now(AppState& state) {
  state.runtime->wake.signal();
  return null_reply();
}

}  // namespace pellcove
