#include "platform/linux/secret_service_store.hpp"

namespace pellcove {
namespace {

// Placeholder until the Secret Service store lands: stores nothing.
class NoStore final : public CredentialStore {
 public:
  ReadResult read() override { return {Status::not_found, {}}; }
  bool write(const std::string&) override { return false; }
  Status remove() override { return Status::not_found; }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<NoStore>(); }

}  // namespace pellcove
