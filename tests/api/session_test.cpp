// The session: the exchange of the device token for access tokens, their
// reuse and renewal, and what happens when the service misbehaves.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "service_fixture.hpp"
#include "support/held_exchange.hpp"
#include "support/waiting.hpp"

namespace pellcove::test {
namespace {

using namespace std::chrono_literals;

// Counts only the POST exchanges to the session path, so document requests do not add to it.
class Session : public ServiceTest {
 protected:
  std::size_t exchanges() const { return service.requests_to("POST", "/api/v1/devices/session").size(); }
};

// The exchange sends the device token itself as the bearer, with the csrf header, an explicit
// Content-Length of 0 and no Content-Type or Expect header, since it has no body.
TEST_F(Session, ExchangeIsOneBodilessPostWithTheDeviceToken) {
  auto token = access_token(*api, kDevice);
  ASSERT_TRUE(token.ok()) << token.error().text();

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/devices/session");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("x-kelvo-csrf"), "1");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kDevice);
  EXPECT_EQ(r.header("User-Agent"), "PellcoveDesktop/0.3.0");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  EXPECT_EQ(r.header("Expect"), std::nullopt);
}

TEST_F(Session, CachedTokenIsReusedWhileMoreThan60SecondsRemain) {
  service.set_token_lifetime(900);
  auto first = access_token(*api, kDevice);
  ASSERT_TRUE(first.ok());

  // The margin is 60 seconds: after 839 of 900 seconds, 61 remain and the cached token is returned
  // without an exchange.
  clock->advance(900s - 61s);  // 61 seconds left: still fresh
  auto second = access_token(*api, kDevice);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), first.value());
  EXPECT_EQ(exchanges(), 1u);

  // After 840 seconds exactly 60 remain, which is not more than the margin, so a new exchange
  // gives a different token.
  clock->advance(1s);  // exactly 60 seconds left: renewed
  auto third = access_token(*api, kDevice);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third.value(), first.value());
  EXPECT_EQ(exchanges(), 2u);
}

// A laptop's lid closed: the monotonic clock stands still, but the token's
// lifetime runs on, as it does at the service.
TEST_F(Session, TheLifetimeCountsTimeAsleep) {
  struct Case {
    const char* name;
    // pass points to the ManualClock member that moves time, so one table runs each step both
    // awake and asleep.
    void (ManualClock::*pass)(std::chrono::nanoseconds);
    std::chrono::seconds by;
    bool renewed;
  };
  // 839 and 840 seconds sit on either side of the 60-second margin of a 900-second token. The same
  // outcome for advance and sleep shows that expiry counts time asleep, and two hours asleep is
  // far past expiry.
  const Case cases[] = {
      {"awake, 61 s left", &ManualClock::advance, 839s, false},
      {"asleep, 61 s left", &ManualClock::sleep, 839s, false},
      {"awake past the margin", &ManualClock::advance, 840s, true},
      {"asleep past the margin", &ManualClock::sleep, 840s, true},
      {"asleep for hours", &ManualClock::sleep, 2h, true},
  };
  service.set_token_lifetime(900);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first makes each case start from a fresh exchange, so its token has the full 900
    // seconds.
    clear_session(*api);
    auto first = access_token(*api, kDevice);
    ASSERT_TRUE(first.ok());
    ((*clock).*c.pass)(c.by);
    auto next = access_token(*api, kDevice);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.value() != first.value(), c.renewed);
  }
}

TEST_F(Session, ShortLivedTokenGoesToItsCallerButIsNotReused) {
  // With a lifetime of 0, no time remains above the margin, so each call makes its own exchange
  // yet still returns the token it got.
  service.set_token_lifetime(0);
  EXPECT_TRUE(access_token(*api, kDevice).ok());
  EXPECT_TRUE(access_token(*api, kDevice).ok());
  EXPECT_EQ(exchanges(), 2u);
}

TEST_F(Session, HugeLifetimeSaturatesInsteadOfOverflowing) {
  // The lifetime is the largest 64-bit unsigned value, which would overflow when added to the
  // clock. The expiry is held at the largest time instead, so a hundred years later the token is
  // still reused.
  service.script({"POST", "/api/v1/devices/session",
                  ls::Reply::json(200, R"({"access_token":"forever","expires_in":18446744073709551615})")});
  ASSERT_TRUE(access_token(*api, kDevice).ok());
  clock->advance(std::chrono::hours(24 * 365 * 100));
  auto again = access_token(*api, kDevice);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), "forever");
  EXPECT_EQ(exchanges(), 1u);
}

TEST_F(Session, ConcurrentCallersShareOneExchange) {
  // The 300 ms delay keeps the exchange running while all six threads call, so they find it in
  // progress and wait for its result.
  service.script({"POST", "/api/v1/devices/session",
                  ls::Reply::slow(300ms, ls::Reply::json(200, R"({"access_token":"shared","expires_in":900})"))});
  std::vector<std::string> tokens(6);
  std::vector<std::thread> callers;
  for (auto& slot : tokens) {
    callers.emplace_back([&] {
      auto token = access_token(*api, kDevice);
      // A failure stores its error text, so a mismatch in the check below shows why it failed.
      slot = token.ok() ? token.value() : token.error().text();
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& token : tokens) EXPECT_EQ(token, "shared");
  EXPECT_EQ(exchanges(), 1u);
}

// The second device token does not get the first one's cached token; it makes its own exchange and
// gets a different token.
TEST_F(Session, CachedTokenBelongsToTheDeviceTokenItWasObtainedWith) {
  service.add_device_token("device-token-2");
  auto first = access_token(*api, kDevice);
  auto second = access_token(*api, "device-token-2");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value());
  EXPECT_EQ(exchanges(), 2u);
}

TEST_F(Session, ClearSessionForcesANewExchange) {
  ASSERT_TRUE(access_token(*api, kDevice).ok());
  clear_session(*api);
  ASSERT_TRUE(access_token(*api, kDevice).ok());
  EXPECT_EQ(exchanges(), 2u);
}

TEST_F(Session, RefusedDeviceTokenGivesTheServiceCode) {
  auto token = access_token(*api, "revoked");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(error_code(token.error()), "invalid_token");
  // The error text is the service's code followed by the HTTP status in parentheses.
  EXPECT_EQ(token.error().text(), "invalid_token (401)");
}

TEST_F(Session, DeviceTokenThatWouldBreakTheHeaderIsNeverSent) {
  // Carriage return, line feed, other control bytes and DEL are each refused before anything is
  // sent and reported as network. The empty log shows that no request reached the service, not
  // even the exchange.
  for (const char* token : {"abc\r\nX-Injected: 1", "abc\ndef", "nul\x01", "del\x7f"}) {
    auto result = access_token(*api, token);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(error_code(result.error()), "network") << token;
  }
  EXPECT_TRUE(service.requests().empty());
}

// A service that takes the exchange and does not answer until the test
// says: how callers share it, and what clearing the session does to it.
class HeldSession : public ::testing::Test {
 protected:
  // The transport is closed in the destructor body, which runs before any member is destroyed.
  // calls_, declared last and so destroyed first, holds std::async futures whose destructors wait
  // for their tasks to end.
  ~HeldSession() override { transport->close(); }

  // Each caller on a thread of its own; `scope` makes it a task asked for
  // at that mark.
  std::future<ApiResult<std::string>>& call(std::optional<ExchangeMark> scope = std::nullopt) {
    // A deque keeps references to its elements valid as more are added, so the reference each call
    // returns stays usable.
    return calls_.emplace_back(std::async(std::launch::async, [this, scope] {
      std::optional<SessionTask> task;
      // The optional task is built before the token call and lives until the lambda returns, so
      // the call runs as a task asked for at that mark.
      if (scope) task.emplace(*api, *scope);
      return access_token(*api, "device-token-1");
    }));
  }

  // Generous: a caller still waiting then is the fault.
  static std::string answer(std::future<ApiResult<std::string>>& pending) {
    // A hang becomes the string (still waiting), so the check fails with a readable value instead
    // of blocking the test.
    if (pending.wait_for(20s) != std::future_status::ready) return "(still waiting)";
    auto token = pending.get();
    return token ? token.value() : error_code(token.error());
  }

  std::shared_ptr<HeldExchangeTransport> transport = std::make_shared<HeldExchangeTransport>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ApiClient> api = std::make_shared<ApiClient>("https://service.test", transport, clock);

 private:
  // Outlive the test's body, so that one ending early finds them released.
  std::deque<std::future<ApiResult<std::string>>> calls_;
};

TEST_F(HeldSession, CallersWhileAnExchangeRunsShareHowItEnds) {
  struct Case {
    const char* released;  // the token it brings, or "" for a time-out
    const char* answer;    // what every caller gets
  };
  // An empty release ends the held exchange as a time-out. Each outcome is tried with a fresh
  // transport and client, and all eight callers must get the same answer from the one exchange.
  for (const Case& c : {Case{"", "network"}, Case{"shared", "shared"}}) {
    SCOPED_TRACE(c.answer);
    transport->close();
    transport = std::make_shared<HeldExchangeTransport>();
    api = std::make_shared<ApiClient>("https://service.test", transport, clock);
    constexpr std::size_t kCallers = 8;
    std::vector<std::future<ApiResult<std::string>>*> callers;
    for (std::size_t i = 0; i < kCallers; ++i) callers.push_back(&call());
    // One exchange is held, and the other seven callers are counted as waiting on it before it is
    // released, so none of them can start its own.
    ASSERT_TRUE(transport->wait_until_held(1));
    ASSERT_TRUE(test::eventually([&] { return callers_waiting(*api) == kCallers - 1; }));

    transport->release(c.released);
    for (auto* caller : callers) EXPECT_EQ(answer(*caller), c.answer);
    EXPECT_EQ(transport->exchanges(), 1u);
  }
}

TEST_F(HeldSession, ATaskThatWaitedThroughAFailedExchangeTakesItsFailure) {
  // before is taken ahead of any exchange and during while one is held, so both marks are earlier
  // than the exchange's end.
  const ExchangeMark before = exchange_mark(*api);
  auto& first = call();
  ASSERT_TRUE(transport->wait_until_held(1));
  const ExchangeMark during = exchange_mark(*api);
  // Released without a token, the exchange fails and its starter gets network.
  transport->release();
  EXPECT_EQ(answer(first), "network");

  // Asked for before the exchange, or while it ran, but run only once it
  // failed (queued behind busy workers): its failure is theirs too.
  for (const ExchangeMark& asked : {before, during}) {
    // A task built with an earlier mark but started only after the failure gets that failure
    // without a new exchange, so the count stays at one.
    auto& late = call(asked);
    EXPECT_EQ(answer(late), "network");
  }
  EXPECT_EQ(transport->exchanges(), 1u);

  // Asked for after it ended: a new exchange.
  auto& next = call(exchange_mark(*api));
  // A mark taken after the failure is newer than it, so this call starts a second exchange.
  ASSERT_TRUE(transport->wait_until_held(1));
  transport->release("renewed");
  EXPECT_EQ(answer(next), "renewed");
  EXPECT_EQ(transport->exchanges(), 2u);
}

TEST_F(HeldSession, ClearingTheSessionEndsTheExchangeForItsCallersAtOnceAndDropsItsToken) {
  auto& starter = call();
  ASSERT_TRUE(transport->wait_until_held(1));
  auto& waiter = call();
  ASSERT_TRUE(test::eventually([&] { return callers_waiting(*api) == 1; }));

  // clear_session runs on its own thread so the test can bound it at 10 seconds while the exchange
  // is still held.
  auto cleared = std::async(std::launch::async, [&] { clear_session(*api); });
  ASSERT_EQ(cleared.wait_for(10s), std::future_status::ready) << "clear_session waits for the exchange";
  // The waiting caller gets not_connected at once, without the held exchange being released.
  EXPECT_EQ(answer(waiter), "not_connected");

  // The token the exchange brings back afterwards is neither handed out,
  // nor kept, nor ever sent.
  transport->release("late");
  // The token released after clearing goes to nobody: the starter also gets not_connected.
  EXPECT_EQ(answer(starter), "not_connected");
  auto& next = call();
  ASSERT_TRUE(transport->wait_until_held(1));
  transport->release("fresh");
  EXPECT_EQ(answer(next), "fresh");
  EXPECT_EQ(transport->exchanges(), 2u);
  // The bytes request uses the cached token, and the transport saw only the fresh bearer, so the
  // late token was never kept.
  ASSERT_TRUE(api_get_bytes(*api, "device-token-1", "/clients", {}).ok());
  EXPECT_EQ(transport->bearers(), std::vector<std::string>{"Bearer fresh"});
}

struct SessionReplyCase {
  const char* body;
  bool usable;
};

class SessionReply : public ServiceTest, public ::testing::WithParamInterface<SessionReplyCase> {};

TEST_P(SessionReply, IsReadStrictly) {
  // Each body is scripted as the session reply; a usable one must give tok, and any other must
  // fail as network.
  service.script({"POST", "/api/v1/devices/session", ls::Reply::json(200, GetParam().body)});
  auto token = access_token(*api, kDevice);
  if (GetParam().usable) {
    ASSERT_TRUE(token.ok()) << token.error().text();
    EXPECT_EQ(token.value(), "tok");
  } else {
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(error_code(token.error()), "network");
  }
}

// Extra members are ignored, and a two-element array of token and lifetime is accepted. A string,
// fractional, negative or missing lifetime, a duplicated key, text after the JSON and an empty
// body are each refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SessionReply,
    ::testing::Values(SessionReplyCase{R"({"access_token":"tok","expires_in":900,"scope":{"a":[1]}})", true},
                      SessionReplyCase{R"(["tok",900])", true},
                      SessionReplyCase{R"({"access_token":"tok","expires_in":"900"})", false},
                      SessionReplyCase{R"({"access_token":"tok","expires_in":900.5})", false},
                      SessionReplyCase{R"({"access_token":"tok","expires_in":-1})", false},
                      SessionReplyCase{R"({"access_token":"tok"})", false},
                      SessionReplyCase{R"({"access_token":"tok","access_token":"x","expires_in":9})", false},
                      SessionReplyCase{R"({"access_token":"tok","expires_in":900} x)", false},
                      SessionReplyCase{"", false}));

}  // namespace
}  // namespace pellcove::test
