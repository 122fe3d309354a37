// The one secret the program keeps: the device token. It lives in the
// desktop's credential store, never in a file; the program reads it from the
// store for each operation that needs it and keeps no copy between them. Only
// the demo's in-process store (make_memory_credential_store) holds it in
// memory, since that memory is its store.
#pragma once

#include <memory>
#include <optional>
#include <string>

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
};

// The stored device token, or nothing when none can be read for any reason.
std::optional<std::string> read_device_token(CredentialStore& store);

// Deletes the stored device token, reporting nothing.
void delete_device_token(CredentialStore& store);

// A store that keeps the token in this process's memory only, gone when the
// process ends: for the demo against the local service, whose tokens die
// with it too. It never reaches the desktop's keyring, so a demo can neither
// read, replace nor delete the workstation's real pairing.
std::shared_ptr<CredentialStore> make_memory_credential_store();

}  // namespace pellcove
