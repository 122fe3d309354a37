// The scanner's two callbacks: a notification and an event for each outcome
// it reports, and forgetting the device once the service refused its token.
#include "app/outcomes.hpp"

#include "app/tray.hpp"
#include "platform/app_handle.hpp"
#include "platform/credential_store.hpp"
#include "platform/notifier.hpp"

namespace pellcove {
namespace {

struct NotificationText {
  std::string title;
  std::string body;
};

// Plain text: the notifier escapes it for servers that read markup.
NotificationText outcome_text(const ActivityEntry& entry, bool french) {
  if (entry.outcome == "sent") {
    return {french ? "Envoyé à Pellcove" : "Sent to Pellcove",
            entry.file + " \u2192 " + entry.client};
  }
  if (entry.outcome == "signed_out") {
    if (french) {
      return {"Pellcove Desktop est déconnecté",
              "Reconnectez-le avec un nouveau code depuis Votre compte."};
    }
    return {"Pellcove Desktop is disconnected",
            "Connect it again with a new code from Your account."};
  }
  const std::string cause = entry.file + " (" + entry.code.value_or("") + "). ";
  if (french) return {"Envoi impossible", cause + "Pellcove Desktop réessaiera."};
  return {"Couldn't send a file", cause + "Pellcove Desktop will try again."};
}

}  // namespace

OutcomeCallbacks make_outcome_callbacks(std::shared_ptr<AppState> state,
                                        std::shared_ptr<AppHandle> app,
                                        std::shared_ptr<Notifier> notifier) {
  OutcomeCallbacks callbacks;
  callbacks.notify_outcome = [config = state->config, app, notifier](const ActivityEntry& entry) {
    const auto text = outcome_text(entry, french_now(*config));
    try {
      notifier->notify(text.title, text.body);
    } catch (...) {
      // A notification is a courtesy; the event still goes out.
    }
    try {
      app->emit(kEventActivity, serialize_activity_event(entry));
    } catch (...) {
    }
  };
  callbacks.on_signed_out = [credentials = state->credentials, app](const std::string& refused_token) {
    // A workstation paired again meanwhile keeps its new token. A store that
    // cannot be read is no such sign: the refused token must not outlive the
    // sign-out, or every later pass would sign out again. A locked keyring
    // (locked since the refused send) keeps its token: it cannot be told
    // apart, and the next pass after the unlock asks the service again.
    const auto stored = credentials->read();
    if (stored.status == CredentialStore::Status::failure ||
        (stored.status == CredentialStore::Status::ok && stored.token == refused_token)) {
      delete_device_token(*credentials);
    }
    try {
      emit_changed(*app);
    } catch (...) {
    }
  };
  return callbacks;
}

}  // namespace pellcove
