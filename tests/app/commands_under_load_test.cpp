// Commands that wait on the service must not hold up those that do not, and
// however many of them wait, they wait for one session exchange at most.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "api/api_client.hpp"
#include "app/dispatch.hpp"
#include "core/thread_pool.hpp"
#include "support/doubles.hpp"
#include "support/held_exchange.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

using namespace std::chrono_literals;

// More service calls than the service lane has workers, all waiting on a
// session exchange that the service has taken and not answered.
class CommandsUnderLoad : public testing::Test {
 protected:
  static constexpr std::size_t kWorkers = 2;
  static constexpr std::size_t kWaiting = kWorkers + 4;

  CommandsUnderLoad() {
    credentials->set_token("device");
    state->api = std::make_shared<ApiClient>("https://service.test", transport,
                                             std::make_shared<test::ManualClock>());
  }
  ~CommandsUnderLoad() override { transport->close(); }

  std::future<CommandReply> dispatch(std::string_view name, std::string_view args = "{}") {
    auto reply = std::make_shared<std::promise<CommandReply>>();
    auto answer = reply->get_future();
    EXPECT_TRUE(dispatcher.dispatch(name, test::json_value(args), Caller{app},
                                    [reply](CommandReply r) { reply->set_value(std::move(r)); }));
    return answer;
  }

  // Starts the service calls; returns once the exchange is held, a worker
  // waits on it and the others' calls wait in line.
  void start_waiting_calls() {
    for (std::size_t i = 0; i < kWaiting; ++i) waiting.push_back(dispatch("list_clients"));
    ASSERT_TRUE(transport->wait_until_held(1));
    ASSERT_TRUE(test::eventually([&] { return callers_waiting(*state->api) == kWorkers - 1; }));
  }

  // Generous: only a call that waits behind the service runs out of it.
  static bool answers_soon(std::future<CommandReply>& answer) {
    return answer.wait_for(10s) == std::future_status::ready;
  }
  static std::string answer(std::future<CommandReply>& call) {
    return answers_soon(call) ? test::text_of(call.get()) : "(still waiting)";
  }

  test::TempDir dir;
  std::shared_ptr<test::MemoryCredentialStore> credentials = std::make_shared<test::MemoryCredentialStore>();
  std::shared_ptr<AppState> state = test::make_state(dir.path() / "app", {}, credentials);
  std::shared_ptr<test::HeldExchangeTransport> transport =
      std::make_shared<test::HeldExchangeTransport>(R"({"items":[]})");
  std::shared_ptr<test::RecordingAppHandle> app = std::make_shared<test::RecordingAppHandle>();
  Dispatcher dispatcher{state,
                        {},
                        {std::make_shared<ThreadPool>(1, 1), std::make_shared<ThreadPool>(kWorkers, kWorkers)}};
  std::vector<std::future<CommandReply>> waiting;
};

TEST_F(CommandsUnderLoad, LocalCommandsAnswerAtOnce) {
  start_waiting_calls();
  const std::string folder = (dir.path() / "scans").string();
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    std::string args;
    const char* answer_begins;
  };
  const Case cases[] = {
      {"get_state", "{}", R"({"connected":true)"},
      {"set_paused", R"({"paused":true})", R"({"connected":true)"},
      {"set_language", R"({"language":"fr"})", R"({"connected":true)"},
      {"add_folder", R"({"path":")" + folder + R"(","clientId":"c1","clientName":"C"})", R"({"connected":true)"},
      {"remove_folder", R"({"path":")" + folder + R"("})", R"({"connected":true)"},
      {"scan_now", "{}", "null"},
      {"discard_printed", R"({"id":"gone"})", "not_found"},
  };
  for (const Case& c : cases) {
    auto answer = dispatch(c.name, c.args);
    ASSERT_TRUE(answers_soon(answer)) << c.name << " waited behind the service";
    EXPECT_TRUE(test::text_of(answer.get()).starts_with(c.answer_begins)) << c.name;
  }
  transport->release();
}

TEST_F(CommandsUnderLoad, CallsQueuedBehindBusyWorkersShareTheOneExchange) {
  struct Case {
    const char* released;  // "" for a time-out
    const char* answer;
  };
  for (const Case& c : {Case{"", "network"}, Case{"access", R"([])"}}) {
    SCOPED_TRACE(c.answer);
    transport->close();
    transport = std::make_shared<test::HeldExchangeTransport>(R"({"items":[]})");
    state->api = std::make_shared<ApiClient>("https://service.test", transport,
                                             std::make_shared<test::ManualClock>());
    waiting.clear();
    start_waiting_calls();
    transport->release(c.released);
    for (auto& call : waiting) EXPECT_EQ(answer(call), c.answer);
    EXPECT_EQ(transport->exchanges(), 1u);
  }
}

TEST_F(CommandsUnderLoad, DisconnectGoesThroughAtOnceAndTheLateTokenIsNeverUsed) {
  start_waiting_calls();
  auto disconnected = dispatch("disconnect");
  ASSERT_TRUE(answers_soon(disconnected));
  EXPECT_TRUE(test::text_of(disconnected.get()).starts_with(R"({"connected":false)"));
  EXPECT_EQ(credentials->token(), std::nullopt);

  // All but the one that runs the exchange are answered before it ends.
  const auto answered = [&] {
    return std::count_if(waiting.begin(), waiting.end(), [](const std::future<CommandReply>& call) {
      return call.wait_for(0s) == std::future_status::ready;
    });
  };
  ASSERT_TRUE(test::eventually([&] { return answered() == kWaiting - 1; }));
  transport->release("late");
  for (auto& call : waiting) EXPECT_EQ(answer(call), "not_connected");
  EXPECT_TRUE(transport->bearers().empty()) << "a request went out with the late token";
  EXPECT_EQ(transport->exchanges(), 1u);
}

}  // namespace
}  // namespace pellcove
