// The one secret the program keeps: the device token. It lives in the
// desktop's credential store, never in a file; the program reads it from the
// store for each operation that needs it and keeps no copy between them. Only
// the demo's in-process store (make_memory_credential_store) holds it in
// memory, since that memory is its store.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace pellcove {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  enum class Status { ok, not_found, failure };
  struct ReadResult {
    Status status = Status::not_found;
    std::string token;  // set when status is ok
  };

  virtual ReadResult read() = 0;
  // Replaces any stored token. false when the store refused it.
  virtual bool write(const std::string& token) = 0;
  // Removes the stored token; an absent token is not an error.
  virtual Status remove() = 0;
  // Whether a token can be read now.
  virtual bool holds_token() { return read().status == Status::ok; }
};

// The stored device token, or nothing when none can be read for any reason.
std::optional<std::string> read_device_token(CredentialStore& store);

// Deletes the stored device token, reporting nothing.
void delete_device_token(CredentialStore& store);

// The store, remembering whether it holds a token as the program last learnt
// it (its own reads, writes and removals), never the token itself. The main
// page asks every 10 seconds whether the workstation is paired, and each
// read of the desktop's keyring is several calls on the session bus; the
// answer is read afresh once what was learnt is `fresh_for` old, so that a
// change made outside the program shows within that time.
std::shared_ptr<CredentialStore> remember_token_presence(std::shared_ptr<CredentialStore> store,
                                                         std::shared_ptr<const Clock> clock,
                                                         std::chrono::steady_clock::duration fresh_for);

// A store that keeps the token in this process's memory only, gone when the
// process ends: for the demo against the local service, whose tokens die
// with it too. It never reaches the desktop's keyring, so a demo can neither
// read, replace nor delete the workstation's real pairing.
std::shared_ptr<CredentialStore> make_memory_credential_store();

}  // namespace pellcove
