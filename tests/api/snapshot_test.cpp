/*
 * Checks the status snapshot: its serialized JSON has a fixed set of keys in a fixed order, and
 * its connected and keyring_locked flags come from the credential store and the pairing recorded
 * in the settings. Each test builds a state in a temporary directory with an in-memory credential
 * store, whose fields switch the token, locking and read failures.
 */
#include <gtest/gtest.h>

#include "api/snapshot.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

using namespace std::chrono;
using test::TempDir;

TEST(Snapshot, HasExactlyTheKeysInOrder) {
  TempDir dir;
  // ProgramData points into the temporary directory while this object lives.
  test::ScopedEnv program_data("ProgramData", (dir.path() / "ProgramData").string());
  Config config;
  config.server = "https://s";
  config.folders = {{"/p", "c1", "Ann"}};
  config.language = "";
  // The device id is set but absent from the expected JSON, so the snapshot must leave it out.
  config.device_id = "secret-device";
  config.taxcycle_dir = "/t";
  auto credentials = std::make_shared<test::MemoryCredentialStore>();
  auto state = test::make_state(dir.path(), config, credentials);
  record_activity(*state->runtime, {"2025-03-14T10:00:00-04:00", "a.pdf", "Ann", "failed", "network"});
  // The printed file's written time is set to the same instant the expected printed_at is
  // formatted from in local time, so the check holds in any time zone. Its 4 bytes appear as
  // bytes, and its name without .pdf appears as id.
  ASSERT_TRUE(test::set_written(dir.write("printed/2025-03-14_10-00-00.pdf", "%PDF"),
                                system_clock::from_time_t(1741946400)));

  const std::string printed_at = format_local_rfc3339(system_clock::from_time_t(1741946400));
  EXPECT_EQ(serialize_snapshot(build_snapshot(*state)),
            R"({"connected":false,"keyring_locked":false,"user_email":null,"server":"https://s",)"
            R"("folders":[{"path":"/p","client_id":"c1","client_name":"Ann"}],"paused":false,)"
            R"("language":"","events":[{"at":"2025-03-14T10:00:00-04:00","file":"a.pdf",)"
            R"("client":"Ann","outcome":"failed","code":"network"}],)"
            R"("printed":[{"id":"2025-03-14_10-00-00","suggested_name":"Printed 2025-03-14_10-00-00.pdf",)"
            R"("printed_at":")" + printed_at + R"(","bytes":4}],"print_folder_shared":false,"version":"0.3.0"})");

  credentials->set_token("tok");
  EXPECT_TRUE(build_snapshot(*state).connected);
  // connected follows a readable token; when reads fail it is false even though the token is
  // stored.
  credentials->fail_reads = true;
  EXPECT_FALSE(build_snapshot(*state).connected);
}

// A locked keyring holding the token of a pairing the settings record keeps
// the workstation connected, and says why nothing is sent; the snapshot
// itself never asks for the keyring.
TEST(Snapshot, LockedKeyringKeepsARecordedPairingConnected) {
  struct Case {
    const char* name;
    bool token;
    bool locked;
    bool unreadable;
    bool settings_paired;
    bool connected;
    bool keyring_locked;
  };
  // A locked store keeps the workstation connected only when the settings record a pairing. A
  // missing token or an unreadable store gives not connected whatever the settings say.
  const Case cases[] = {
      {"readable token", true, false, false, true, true, false},
      {"locked, settings paired", true, true, false, true, true, true},
      {"locked, settings not paired", true, true, false, false, false, true},
      {"no token, settings paired", false, false, false, true, false, false},
      {"unreadable store, settings paired", true, false, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config config;
    if (c.settings_paired) config.user_email = "marie@cabinet.example";
    auto credentials = std::make_shared<test::MemoryCredentialStore>();
    if (c.token) credentials->set_token("tok");
    credentials->locked = c.locked;
    credentials->fail_reads = c.unreadable;
    auto state = test::make_state(dir.path(), config, credentials);
    const auto snapshot = build_snapshot(*state);
    EXPECT_EQ(snapshot.connected, c.connected);
    EXPECT_EQ(snapshot.keyring_locked, c.keyring_locked);
    // The snapshot never asks the store to unlock, and it leaves the stored token as it was.
    EXPECT_TRUE(credentials->unlock_asks().empty());
    EXPECT_EQ(credentials->token(), (c.token ? std::optional<std::string>("tok") : std::nullopt));
  }
}

}  // namespace
}  // namespace pellcove
