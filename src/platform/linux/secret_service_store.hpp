// The device token in the desktop's Secret Service (through libsecret), as
// one item with the attributes service = "Pellcove Desktop" and
// username = "device-token". The schema name is not matched, so an item
// stored with those attributes by any tool (secret-tool, for one) is the
// program's token, and the program's item is found by such tools.
//
// A locked keyring reads as locked, never as no token, and is unlocked only
// through ask_unlock, which shows the desktop's prompt on a thread of its own
// and leaves it up until the user answers; no other call prompts. Every other
// call is bounded in time: one that does not finish in time (a service that
// does not reply) is cancelled and fails. There is no fallback to a file.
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
  std::chrono::milliseconds write_timeout{60'000};
};

std::shared_ptr<CredentialStore> make_secret_service_store();
std::shared_ptr<CredentialStore> make_secret_service_store(SecretServiceOptions options);

// The number of UTF-16 code units of UTF-8 `text`; nothing when it is not
// valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

}  // namespace pellcove
