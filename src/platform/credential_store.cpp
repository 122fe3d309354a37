#include "platform/credential_store.hpp"

namespace pellcove {

std::optional<std::string> read_device_token(CredentialStore& store) {
  auto result = store.read();
  if (result.status != CredentialStore::Status::ok) return std::nullopt;
  return std::move(result.token);
}

void delete_device_token(CredentialStore& store) { (void)store.remove(); }

}  // namespace pellcove
