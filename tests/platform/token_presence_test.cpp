// Whether the workstation holds a token, as remembered between the keyring
// reads: what the program itself did shows at once, what it learnt goes stale.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/credential_store.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

using namespace std::chrono_literals;
using Status = CredentialStore::Status;

// A keyring that counts its reads and can hold one read back until released.
class CountingStore final : public CredentialStore {
 public:
  ReadResult read() override {
    ++reads;
    if (held) {
      reading.set_value();
      release.get_future().wait();
      held = false;
      return {Status::not_found, {}};
    }
    return inner.read();
  }
  bool write(const std::string& token) override { return inner.write(token); }
  Status remove() override { return inner.remove(); }

  test::MemoryCredentialStore inner;
  int reads = 0;
  bool held = false;
  std::promise<void> reading;
  std::promise<void> release;
};

struct Memo {
  std::shared_ptr<CountingStore> keyring = std::make_shared<CountingStore>();
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<CredentialStore> store = remember_token_presence(keyring, clock, 30s);
};

TEST(TokenPresence, WhatTheProgramDidShowsAtOnceWhatItReadIsReadAgainWhenStale) {
  Memo memo;
  memo.keyring->inner.set_token("t");
  EXPECT_TRUE(memo.store->holds_token());
  EXPECT_TRUE(memo.store->holds_token());
  EXPECT_EQ(memo.keyring->reads, 1);

  // Removed behind the program's back: seen once what it knew is stale.
  memo.keyring->inner.set_token(std::nullopt);
  memo.clock->advance(29s);
  EXPECT_TRUE(memo.store->holds_token());
  memo.clock->advance(1s);
  EXPECT_FALSE(memo.store->holds_token());
  EXPECT_EQ(memo.keyring->reads, 2);

  // The program's own writes and removals need no read.
  ASSERT_TRUE(memo.store->write("new"));
  EXPECT_TRUE(memo.store->holds_token());
  EXPECT_EQ(memo.store->remove(), Status::ok);
  EXPECT_FALSE(memo.store->holds_token());
  EXPECT_EQ(memo.keyring->reads, 2);

  // Any read refreshes what is known.
  memo.keyring->inner.set_token("again");
  EXPECT_EQ(memo.store->read().status, Status::ok);
  EXPECT_TRUE(memo.store->holds_token());
  EXPECT_EQ(memo.keyring->reads, 3);
}

TEST(TokenPresence, FailuresAreNotRemembered) {
  Memo memo;
  memo.keyring->inner.set_token("t");
  memo.keyring->inner.fail_reads = true;
  EXPECT_FALSE(memo.store->holds_token());
  memo.keyring->inner.fail_reads = false;
  EXPECT_TRUE(memo.store->holds_token());
  EXPECT_EQ(memo.keyring->reads, 2);

  memo.keyring->inner.fail_writes = true;
  EXPECT_FALSE(memo.store->write("refused"));
  memo.keyring->inner.fail_writes = false;
  EXPECT_TRUE(memo.store->holds_token());  // read again: still the old token
  EXPECT_EQ(memo.keyring->reads, 3);
}

// A read that began before a pairing knows the old state: it must not undo
// what the pairing's write taught.
TEST(TokenPresence, AReadThatStartedBeforeAWriteDoesNotOverrideIt) {
  Memo memo;
  memo.keyring->held = true;
  auto reading = memo.keyring->reading.get_future();
  std::thread early([&] { (void)memo.store->read(); });
  reading.wait();
  ASSERT_TRUE(memo.store->write("paired"));
  memo.keyring->release.set_value();
  early.join();
  EXPECT_TRUE(memo.store->holds_token());
  EXPECT_EQ(memo.keyring->reads, 1);
}

}  // namespace
}  // namespace pellcove
