// The device token in the desktop's Secret Service (through libsecret).
#pragma once

#include <memory>

#include "platform/credential_store.hpp"

namespace pellcove {

std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace pellcove
