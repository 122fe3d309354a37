#include "platform/credential_store.hpp"

#include <openssl/crypto.h>

#include <cstdint>
#include <mutex>
#include <utility>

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

class PresenceMemo final : public CredentialStore {
 public:
  PresenceMemo(std::shared_ptr<CredentialStore> store, std::shared_ptr<const Clock> clock,
               std::chrono::steady_clock::duration fresh_for)
      : store_(std::move(store)), clock_(std::move(clock)), fresh_for_(fresh_for) {}

  ReadResult read() override {
    const auto since = changes_so_far();
    auto result = store_->read();
    learn(since, result.status == Status::failure ? std::nullopt
                                                  : std::optional<bool>(result.status == Status::ok));
    return result;
  }

  bool write(const std::string& token) override {
    const auto change = start_change();
    const bool stored = store_->write(token);
    learn(change, stored ? std::optional<bool>(true) : std::nullopt);
    return stored;
  }

  Status remove() override {
    const auto change = start_change();
    const Status status = store_->remove();
    learn(change, status == Status::failure ? std::nullopt : std::optional<bool>(false));
    return status;
  }

  bool holds_token() override {
    {
      std::lock_guard lock(mutex_);
      const auto now = clock_->steady_now();
      if (known_ && now >= learnt_at_ && now - learnt_at_ < fresh_for_) return *known_;
    }
    return read().status == Status::ok;
  }

 private:
  std::uint64_t changes_so_far() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  std::uint64_t start_change() {
    std::lock_guard lock(mutex_);
    return ++changes_;
  }

  // What an operation learnt counts only when no write or removal started
  // after it did: a read that began before a change knows the old state.
  void learn(std::uint64_t as_of, std::optional<bool> present) {
    std::lock_guard lock(mutex_);
    if (changes_ != as_of) return;
    known_ = present;
    learnt_at_ = clock_->steady_now();
  }

  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<const Clock> clock_;
  std::chrono::steady_clock::duration fresh_for_;
  std::mutex mutex_;
  std::uint64_t changes_ = 0;
  std::optional<bool> known_;
  std::chrono::steady_clock::time_point learnt_at_;
};

}  // namespace

std::shared_ptr<CredentialStore> remember_token_presence(std::shared_ptr<CredentialStore> store,
                                                         std::shared_ptr<const Clock> clock,
                                                         std::chrono::steady_clock::duration fresh_for) {
  return std::make_shared<PresenceMemo>(std::move(store), std::move(clock), fresh_for);
}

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
