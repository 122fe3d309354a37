#include "platform/credential_store.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace pellcove {
namespace {

class ProcessMemoryStore final : public CredentialStore {
 public:
  ~ProcessMemoryStore() override { forget(); }

  ReadResult read() override {
    std::lock_guard lock(mutex_);
    if (!token_) return {Status::not_found, {}};
    return {Status::ok, *token_};
  }
  bool write(const std::string& token) override {
    std::lock_guard lock(mutex_);
    forget();
    token_ = token;
    return true;
  }
  Status remove() override {
    std::lock_guard lock(mutex_);
    if (!token_) return Status::not_found;
    forget();
    return Status::ok;
  }

 private:
  void forget() {
    if (token_) OPENSSL_cleanse(token_->data(), token_->size());
    token_.reset();
  }

  std::mutex mutex_;
  std::optional<std::string> token_;
};

}  // namespace

std::optional<std::string> read_device_token(CredentialStore& store) {
  auto result = store.read();
  if (result.status != CredentialStore::Status::ok) return std::nullopt;
  return std::move(result.token);
}

void delete_device_token(CredentialStore& store) { (void)store.remove(); }

std::shared_ptr<CredentialStore> make_memory_credential_store() {
  return std::make_shared<ProcessMemoryStore>();
}

}  // namespace pellcove
