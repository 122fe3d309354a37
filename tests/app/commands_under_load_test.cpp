// Commands that wait on the service must not hold up those that do not.
#include <gtest/gtest.h>

#include <future>

#include "api/api_client.hpp"
#include "app/dispatch.hpp"
#include "core/thread_pool.hpp"
#include "support/doubles.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

// A service that never answers until released.
class HangingTransport final : public HttpTransport {
 public:
  HttpResult send(const HttpRequest&) override {
    ++waiting;
    gate_.wait();
    return fail(TransportError{"released", std::nullopt});
  }
  void release() { opened_.set_value(); }
  std::atomic<int> waiting{0};

 private:
  std::promise<void> opened_;
  std::shared_future<void> gate_ = opened_.get_future().share();
};

TEST(CommandsUnderLoad, GetStateAnswersWhileMoreRequestsHangThanThePoolHasThreads) {
  test::TempDir dir;
  auto credentials = std::make_shared<test::MemoryCredentialStore>();
  credentials->set_token("device");
  auto state = test::make_state(dir.path() / "app", {}, credentials);
  auto transport = std::make_shared<HangingTransport>();
  state->api = std::make_shared<ApiClient>("https://service.test", transport,
                                           std::make_shared<test::ManualClock>());
  constexpr int kThreads = 4;
  constexpr int kHanging = kThreads + 2;
  Dispatcher dispatcher{state, {}, std::make_shared<ThreadPool>(kThreads)};
  auto app = std::make_shared<test::RecordingAppHandle>();

  std::vector<std::promise<CommandReply>> hanging(kHanging);
  for (auto& reply : hanging) {
    ASSERT_TRUE(dispatcher.dispatch("list_clients", test::json_value("{}"), Caller{app},
                                    [&reply](CommandReply r) { reply.set_value(std::move(r)); }));
  }
  std::promise<CommandReply> state_reply;
  ASSERT_TRUE(dispatcher.dispatch("get_state", test::json_value("{}"), Caller{app},
                                  [&](CommandReply r) { state_reply.set_value(std::move(r)); }));
  auto answer = state_reply.get_future();
  // Generous: only fails when get_state waits behind the hanging requests.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(answer.get().ok());
  EXPECT_TRUE(test::eventually([&] { return transport->waiting >= 1; }));

  transport->release();
  for (auto& reply : hanging) {
    const auto failed = reply.get_future().get();
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(test::text_of(failed), "network");
  }
}

}  // namespace
}  // namespace pellcove
