// The device token in the desktop's Secret Service (through libsecret), as
// one item with the attributes service = "Pellcove Desktop" and
// username = "device-token". The schema name is not matched, so an item
// stored with those attributes by any tool (secret-tool, for one) is the
// program's token, and the program's item is found by such tools.
//
// Every call is bounded in time: a locked keyring is never unlocked for a
// read (it reads as no token), and a call that does not finish in time
// (a prompt nobody answers, a service that does not reply) is cancelled and
// fails. There is no fallback to a file.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/credential_store.hpp"

namespace pellcove {

inline constexpr std::string_view kCredentialService = "Pellcove Desktop";
inline constexpr std::string_view kCredentialUser = "device-token";
// The store's limit, counted in UTF-16 code units.
inline constexpr std::size_t kMaxTokenUnits = 1280;

struct SecretServiceOptions {
  std::chrono::milliseconds read_timeout{5'000};
  // Long enough for the user to answer the desktop's unlock prompt.
  std::chrono::milliseconds write_timeout{60'000};
};

std::shared_ptr<CredentialStore> make_secret_service_store();
std::shared_ptr<CredentialStore> make_secret_service_store(SecretServiceOptions options);

// The number of UTF-16 code units of UTF-8 `text`; nothing when it is not
// valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

}  // namespace pellcove
