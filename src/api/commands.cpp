#include "api/commands.hpp"

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"
#include "api/clients.hpp"
#include "api/pairing.hpp"
#include "api/snapshot.hpp"
#include "core/state.hpp"
#include "platform/computer_name.hpp"
#include "platform/credential_store.hpp"

namespace pellcove {
namespace {

struct PairOut {
  std::string device_token;
  std::string device_id;
  std::string user_email;
};

}  // namespace

template <>
struct Record<PairOut> {
  static const std::vector<Field<PairOut>>& fields() {
    static const std::vector<Field<PairOut>> list = {
        required_field("device_token", &PairOut::device_token),
        required_field("device_id", &PairOut::device_id),
        required_field("user_email", &PairOut::user_email),
    };
    return list;
  }
};

CommandReply pair(AppState& state, std::string code) {
  if (!state.api) return fail("unexpected");
  ApiClient& api = *state.api;
  // The service spends the code once it answers: a workstation that could
  // not keep the token would lose it. A locked keyring is asked for, and the
  // user presses Connect again once it is unlocked.
  if (!state.credentials) return fail("credential_store");
  if (const auto writable = state.credentials->writable(); writable != CredentialStore::Status::ok) {
    if (writable == CredentialStore::Status::locked) state.credentials->ask_unlock(UnlockAsk::to_pair);
    return fail("credential_store");
  }

  nlohmann::ordered_json pair_in;
  pair_in["code"] = trim_white_space(code);
  pair_in["device_name"] = device_name_for(computer_name());
  HttpRequest request = make_request(api, "POST", "/devices/pair");
  add_csrf_header(request);
  request.headers.emplace_back("Content-Type", "application/json");
  try {
    request.body = pair_in.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("unexpected");
  }

  auto out = fetch_record<PairOut>(api, request);
  if (!out) return fail(error_code(out.error()));
  const PairOut& paired = out.value();

  if (!state.credentials->write(paired.device_token)) {
    return fail("credential_store");
  }
  state.config->with([&](Config& config) {
    config.user_email = paired.user_email;
    config.device_id = paired.device_id;
  });
  clear_session(api);
  if (auto saved = save_settings(state); !saved) return fail(saved.error());
  return snapshot_reply(state);
}

CommandReply disconnect(AppState& state) {
  // A token in a locked keyring cannot be removed; forgetting the pairing in
  // the settings alone would bring it back, email-less, once the keyring is
  // unlocked. Nothing changes: the user is asked to unlock and disconnects
  // again.
  if (state.credentials && state.credentials->remove() == CredentialStore::Status::locked) {
    state.credentials->ask_unlock(UnlockAsk::by_user);
    return fail("credential_store");
  }
  if (state.api) clear_session(*state.api);
  state.config->with([](Config& config) {
    config.user_email.reset();
    config.device_id.reset();
  });
  if (auto saved = save_settings(state); !saved) return fail(saved.error());
  return snapshot_reply(state);
}

CommandReply list_clients(AppState& state) {
  auto device_token = state.credentials ? read_device_token(*state.credentials) : std::nullopt;
  if (!device_token) return fail("not_connected");
  if (!state.api) return fail("unexpected");
  auto clients = with_access_token<std::vector<ClientItem>>(
      *state.api, *device_token,
      [&](const std::string& access) { return fetch_clients(*state.api, access); });
  if (!clients) return fail(error_code(clients.error()));
  sort_clients(clients.value());
  return CommandReply(serialize_clients(clients.value()));
}

}  // namespace pellcove
