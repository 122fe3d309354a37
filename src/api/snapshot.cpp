#include "api/snapshot.hpp"

#include "platform/credential_store.hpp"
#include "printer/account_folder.hpp"

namespace pellcove {

StateSnapshot build_snapshot(AppState& state) {
  StateSnapshot snapshot;
  bool paired = false;
  state.config->with([&](const Config& config) {
    paired = records_pairing(config);
    snapshot.user_email = config.user_email;
    snapshot.server = config.server;
    snapshot.folders = config.folders;
    snapshot.paused = config.paused;
    snapshot.language = config.language;
  });
  const auto token = state.credentials ? state.credentials->read()
                                       : CredentialStore::ReadResult{CredentialStore::Status::failure, {}};
  snapshot.keyring_locked = token.status == CredentialStore::Status::locked;
  // A locked keyring still holds the pairing the settings record: the page
  // stays on the connected screen and says why nothing is sent.
  snapshot.connected =
      token.status == CredentialStore::Status::ok || (snapshot.keyring_locked && paired);
  // The listing runs under the activity lock so that a send that deletes a
  // document and records its activity is seen as a whole or not at all.
  state.runtime->activity.with([&](const std::vector<ActivityEntry>& activity) {
    snapshot.events = activity;
    snapshot.printed = list_printed(state.app_dir);
  });
  snapshot.print_folder_shared = own_account_port().kind == AccountPort::Kind::shared;
  snapshot.version = std::string(kAppVersion);
  return snapshot;
}

CommandReply snapshot_reply(AppState& state) {
  return CommandReply(serialize_snapshot(build_snapshot(state)));
}

}  // namespace pellcove
