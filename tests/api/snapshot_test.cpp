#include <gtest/gtest.h>

#include "api/snapshot.hpp"
#include "support/doubles.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

using namespace std::chrono;
using test::TempDir;

TEST(Snapshot, HasExactlyTheKeysInOrder) {
  TempDir dir;
  Config config;
  config.server = "https://s";
  config.folders = {{"/p", "c1", "Ann"}};
  config.language = "";
  config.device_id = "secret-device";
  config.taxcycle_dir = "/t";
  auto credentials = std::make_shared<test::MemoryCredentialStore>();
  auto state = test::make_state(dir.path(), config, credentials);
  record_activity(*state->runtime, {"2025-03-14T10:00:00-04:00", "a.pdf", "Ann", "failed", "network"});
  ASSERT_TRUE(test::set_written(dir.write("printed/2025-03-14_10-00-00.pdf", "%PDF"),
                                system_clock::from_time_t(1741946400)));

  const std::string printed_at = format_local_rfc3339(system_clock::from_time_t(1741946400));
  EXPECT_EQ(serialize_snapshot(build_snapshot(*state)),
            R"({"connected":false,"user_email":null,"server":"https://s",)"
            R"("folders":[{"path":"/p","client_id":"c1","client_name":"Ann"}],"paused":false,)"
            R"("language":"","events":[{"at":"2025-03-14T10:00:00-04:00","file":"a.pdf",)"
            R"("client":"Ann","outcome":"failed","code":"network"}],)"
            R"("printed":[{"id":"2025-03-14_10-00-00","suggested_name":"Printed 2025-03-14_10-00-00.pdf",)"
            R"("printed_at":")" + printed_at + R"(","bytes":4}],"version":"0.3.0"})");

  credentials->set_token("tok");
  EXPECT_TRUE(build_snapshot(*state).connected);
  credentials->fail_reads = true;
  EXPECT_FALSE(build_snapshot(*state).connected);
}

}  // namespace
}  // namespace pellcove
