#include "api/snapshot.hpp"

#include "platform/credential_store.hpp"

namespace pellcove {

StateSnapshot build_snapshot(AppState& state) {
  StateSnapshot snapshot;
  state.config->with([&](const Config& config) {
    snapshot.user_email = config.user_email;
    snapshot.server = config.server;
    snapshot.folders = config.folders;
    snapshot.paused = config.paused;
    snapshot.language = config.language;
  });
  snapshot.connected = state.credentials && read_device_token(*state.credentials).has_value();
  // The listing runs under the activity lock so that a send that deletes a
  // document and records its activity is seen as a whole or not at all.
  state.runtime->activity.with([&](const std::vector<ActivityEntry>& activity) {
    snapshot.events = activity;
    snapshot.printed = list_printed(state.app_dir);
  });
  snapshot.version = std::string(kAppVersion);
  return snapshot;
}

CommandReply snapshot_reply(AppState& state) {
  return CommandReply(serialize_snapshot(build_snapshot(state)));
}

}  // namespace pellcove
