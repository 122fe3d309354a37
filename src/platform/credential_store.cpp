/*
 * Holds the in-process token store, the helpers that read or delete a token through any
 * CredentialStore, and the prompt gate. ProcessMemoryStore guards one optional token with a mutex
 * and overwrites its bytes before dropping or replacing it. UnlockPrompts lets one prompt run at a
 * time and records whether it was dismissed, which holds back on_its_own asks until a prompt ends
 * unlocked.
 */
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
    // Wipes the old bytes before assignment reuses or frees their buffer.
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
  // Memory is never locked.
  Status writable() override { return Status::ok; }
  void ask_unlock(UnlockAsk) override {}
  void on_unlocked(std::function<void()>) override {}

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

std::optional<std::string> read_device_token_or_ask(CredentialStore& store, bool paired) {
  auto result = store.read();
  // Only a locked result with a recorded pairing prompts; not_found, failure or an unpaired lock
  // return nothing without asking.
  if (result.status == CredentialStore::Status::locked && paired) store.ask_unlock(UnlockAsk::on_its_own);
  if (result.status != CredentialStore::Status::ok) return std::nullopt;
  return std::move(result.token);
}

void delete_device_token(CredentialStore& store) { (void)store.remove(); }

bool UnlockPrompts::start(UnlockAsk why) {
  std::lock_guard lock(mutex_);
  if (showing_) return false;
  // by_user and to_pair asks still pass after a dismissal.
  if (why == UnlockAsk::on_its_own && dismissed_) return false;
  showing_ = true;
  return true;
}

void UnlockPrompts::finish(bool unlocked) {
  std::lock_guard lock(mutex_);
  showing_ = false;
  dismissed_ = !unlocked;
}

std::shared_ptr<CredentialStore> make_memory_credential_store() {
  return std::make_shared<ProcessMemoryStore>();
}

}  // namespace pellcove
