// The one secret the program keeps: the device token. It lives in the
// desktop's credential store, never in a file; the program reads it from the
// store for each operation that needs it and keeps no copy between them. Only
// the demo's in-process store (make_memory_credential_store) holds it in
// memory, since that memory is its store.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pellcove {

// Why the desktop is asked to unlock the keyring.
enum class UnlockAsk {
  // The program needs the token (at start, for a pass): never again once the
  // user dismissed a prompt, until the user acts.
  on_its_own,
  // The user opened or showed the main window.
  by_user,
  // The user pressed Connect: what a new token is stored in is unlocked too.
  to_pair,
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // locked: a token is stored but its keyring is locked, so it can be neither
  // read nor removed until the desktop unlocks it. It is still there.
  enum class Status { ok, not_found, locked, failure };
  struct ReadResult {
    Status status = Status::not_found;
    std::string token;  // set when status is ok
  };

  // Never prompts.
  virtual ReadResult read() = 0;
  // Replaces any stored token. false when the store refused it; never prompts.
  virtual bool write(const std::string& token) = 0;
  // Removes every stored token it can; an absent token is not an error, and
  // locked when a locked one stays.
  virtual Status remove() = 0;
  // Whether a write would be kept now: ok, locked (the keyring must be
  // unlocked first) or failure. Never prompts.
  virtual Status writable() = 0;
  // Asks the desktop to unlock what the token needs, with its own prompt, when
  // it is locked. Returns at once: nothing waits for the user's answer.
  virtual void ask_unlock(UnlockAsk why) = 0;
  // `listener` runs, on a thread of the store, each time a prompt ends with
  // the keyring unlocked.
  virtual void on_unlocked(std::function<void()> listener) = 0;
};

// Whether a prompt may be shown now: one at a time, and after the user
// dismissed one, only when the user acts again. Any thread may call it.
class UnlockPrompts {
 public:
  // true: the caller shows a prompt now and calls `finish` once it ends.
  bool start(UnlockAsk why);
  // `unlocked`: the prompt ended with the keyring unlocked; else it was
  // dismissed (or could not be shown), and asks of the program's own are
  // held back.
  void finish(bool unlocked);

 private:
  std::mutex mutex_;
  bool showing_ = false;
  bool dismissed_ = false;
};

// The stored device token, or nothing when none can be read for any reason.
std::optional<std::string> read_device_token(CredentialStore& store);

// The stored device token, or nothing. When its keyring is locked and
// `paired` (the settings record a pairing), the desktop is asked to unlock it.
std::optional<std::string> read_device_token_or_ask(CredentialStore& store, bool paired);

// Deletes the stored device token, reporting nothing.
void delete_device_token(CredentialStore& store);

// A store that keeps the token in this process's memory only, gone when the
// process ends: for the demo against the local service, whose tokens die
// with it too. It never reaches the desktop's keyring, so a demo can neither
// read, replace nor delete the workstation's real pairing.
std::shared_ptr<CredentialStore> make_memory_credential_store();

}  // namespace pellcove
