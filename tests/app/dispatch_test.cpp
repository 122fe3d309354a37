/*
 * Checks the command dispatcher from the outside: which names it knows, how strictly it reads each
 * command's JSON arguments, and what some commands do to the shared application state. Most tests
 * go through DispatcherTest::call, which runs a command with run_now and gets its reply back
 * directly, so one test body can chain several commands against the same temporary app folder.
 * Settings effects are checked by reloading settings.json from disk. A zero-length wait on the
 * runtime's wake signal shows whether a command woke the scanner, without blocking the test.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/dispatch.hpp"
#include "core/state.hpp"
#include "core/thread_pool.hpp"
#include "support/doubles.hpp"
#include "support/param_name.hpp"

namespace pellcove {
namespace {

using nlohmann::json;
using test::TempDir;

// The list holds exactly 29 names and each must be accepted, so a command added to or dropped from
// the dispatcher shows up here.
TEST(DispatcherNames, MatchesTheTwentyNineNamesExactly) {
  for (const char* name :
       {"get_state", "set_paused", "set_language", "pair", "disconnect", "list_clients",
        "add_folder", "remove_folder", "scan_now", "printer_status", "install_printer",
        "remove_printer", "send_printed", "discard_printed", "open_binder", "binder_tree",
        "binder_document", "binder_page", "binder_review", "binder_correct", "binder_verify",
        "taxcycle_folder", "set_taxcycle_folder", "taxcycle_send", "gifi_send", "taxcycle_return",
        "link_taxcycle_return", "open_taxcycle_return", "open_handoff_folder"}) {
    EXPECT_TRUE(Dispatcher::is_command(name)) << name;
  }
  // Matching is exact and case sensitive: no trimming, no prefix match ("get", "pai"), no longer
  // name that begins with a real one, and the empty string is not a command.
  for (const char* name : {"Get_state", "get_state ", " get_state", "get", "", "pai",
                           "link_taxcycle_returnx"}) {
    EXPECT_FALSE(Dispatcher::is_command(name)) << name;
  }
  // A five-byte view ending in a NUL byte is refused, so the lookup compares the whole view rather
  // than stopping at the NUL as a C string comparison would.
  EXPECT_FALSE(Dispatcher::is_command(std::string_view("pair\0", 5)));
}

// Each test gets its own temporary folder, credential store and state, so settings written by one
// test never reach another.
class DispatcherTest : public testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<test::MemoryCredentialStore> credentials =
      std::make_shared<test::MemoryCredentialStore>();
  std::shared_ptr<AppState> state = test::make_state(dir.path() / "app", {}, credentials);
  std::shared_ptr<test::RecordingAppHandle> app = std::make_shared<test::RecordingAppHandle>();
  // The dispatcher gets the state, an empty second argument and two thread pools of 2 and 4
  // workers; dispatch hands work off and replies later, while run_now returns its reply directly.
  Dispatcher dispatcher{state, {}, {std::make_shared<ThreadPool>(2), std::make_shared<ThreadPool>(4)}};

  // run_now gives no reply for a name the dispatcher does not know; the test is then marked
  // failed, but a failed reply is returned so the caller can still compare texts.
  CommandReply call(std::string_view name, const InvokePayload& args) {
    auto reply = dispatcher.run_now(name, args, Caller{app});
    EXPECT_TRUE(reply) << name;
    return reply ? std::move(*reply) : CommandReply(fail("no such command"));
  }
  CommandReply call(std::string_view name, const json& args = json::object()) {
    return call(name, InvokePayload{test::json_value_of(args)});
  }
  // The raw-text form is needed for arguments that a json value cannot hold, such as a repeated
  // key or a literal -0.
  CommandReply call(std::string_view name, std::string_view args_text) {
    return call(name, InvokePayload{test::json_value(args_text)});
  }
};

// One row of the strict-argument table; args is raw JSON text and goes through the raw-text
// overload of call, so duplicate keys reach the dispatcher as written.
struct ArgCase {
  const char* label;
  const char* command;
  const char* args;
  // Empty: the arguments were accepted; otherwise text the refusal must contain.
  std::vector<std::string> refusal;
};

class DispatcherArguments : public DispatcherTest, public testing::WithParamInterface<ArgCase> {};

TEST_P(DispatcherArguments, ReadsArgumentsStrictly) {
  const auto& c = GetParam();
  auto reply = call(c.command, std::string_view(c.args));
  // An accepted case may still fail inside the command itself, so the only check is that the reply
  // is not an "invalid args" refusal.
  if (c.refusal.empty()) {
    // Accepted arguments reach the command: these answer as commands do.
    EXPECT_TRUE(reply.ok() || test::text_of(reply).find("invalid args") == std::string::npos) << test::text_of(reply);
  } else {
    EXPECT_FALSE(reply.ok());
    // Every listed fragment must appear, which pins both the argument named in backticks and the
    // kind of error; for add_folder with two wrong types only `path` is listed, as the first bad
    // argument is the one reported.
    for (const auto& part : c.refusal) EXPECT_NE(test::text_of(reply).find(part), std::string::npos) << test::text_of(reply);
  }
}

// The number cases bracket integer ranges. binder_page's number accepts 0 through 4294967295 (2^32
// - 1) and refuses -1, 4294967296 and 1.0, so it is read as an unsigned 32-bit value and a written
// fraction is refused. taxYear accepts -2147483648 and refuses 2147483648 and -2147483649, the
// bounds of a signed 32-bit value. An absent or null optional year is accepted; a required one
// that is missing is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherArguments,
    testing::Values(
        ArgCase{"missing_key", "add_folder", R"({"path":"/p","clientId":"c"})",
                {"`clientName`", "`add_folder`", "missing required key clientName"}},
        ArgCase{"first_bad_argument_wins", "add_folder", R"({"path":1,"clientId":2})",
                {"`path`", "invalid type"}},
        ArgCase{"unknown_keys_ignored", "set_language", R"({"language":"fr","extra":1})", {}},
        ArgCase{"null_language", "set_language", R"({"language":null})", {"`language`", "null"}},
        ArgCase{"boolean_as_text", "set_paused", R"({"paused":"true"})", {"`paused`"}},
        ArgCase{"page_zero", "binder_page", R"({"documentId":"d","number":0})", {}},
        ArgCase{"page_max", "binder_page", R"({"documentId":"d","number":4294967295})", {}},
        ArgCase{"page_negative", "binder_page", R"({"documentId":"d","number":-1})", {"`number`"}},
        ArgCase{"page_too_big", "binder_page", R"({"documentId":"d","number":4294967296})", {"`number`"}},
        ArgCase{"page_fraction", "binder_page", R"({"documentId":"d","number":1.0})", {"`number`"}},
        ArgCase{"year_absent", "binder_tree", R"({"clientId":"c"})", {}},
        ArgCase{"year_null", "binder_tree", R"({"clientId":"c","taxYear":null})", {}},
        ArgCase{"year_text", "binder_tree", R"({"clientId":"c","taxYear":"2024"})", {"`taxYear`"}},
        ArgCase{"year_fraction", "binder_tree", R"({"clientId":"c","taxYear":2024.5})", {"`taxYear`"}},
        ArgCase{"year_above_i32", "taxcycle_send",
                R"({"clientId":"c","clientName":"n","taxYear":2147483648})", {"`taxYear`"}},
        ArgCase{"year_below_i32", "taxcycle_return", R"({"clientId":"c","taxYear":-2147483649})",
                {"`taxYear`"}},
        ArgCase{"year_i32_min", "taxcycle_return", R"({"clientId":"c","taxYear":-2147483648})", {}},
        ArgCase{"required_year_missing", "open_taxcycle_return", R"({"clientId":"c"})",
                {"missing required key taxYear"}},
        ArgCase{"arguments_not_an_object", "remove_folder", R"([1])", {"`path`"}},
        // The later of two equal keys must not win unseen.
        ArgCase{"repeated_key", "set_paused", R"({"paused":true,"paused":false})",
                {"`paused`", "duplicate field `paused`"}},
        ArgCase{"repeated_key_of_the_second_argument", "binder_verify",
                R"({"documentId":"d","key":"a","key":"b","on":true})", {"`key`", "duplicate"}},
        ArgCase{"repeated_unknown_key_ignored", "set_language",
                R"({"language":"fr","x":1,"x":2})", {}},
        // "-0" is the number 0 for signed and unsigned arguments alike.
        ArgCase{"page_minus_zero", "binder_page", R"({"documentId":"d","number":-0})", {}},
        ArgCase{"year_minus_zero", "taxcycle_return", R"({"clientId":"c","taxYear":-0})", {}}),
    test::LabelName{});

TEST_F(DispatcherTest, BytesPayloadFailsCommandsThatReadArguments) {
  // pair reads JSON arguments, so two raw bytes in place of JSON make it fail with a reply that
  // names the bytes payload.
  auto reply = call("pair", InvokePayload{std::vector<std::uint8_t>{1, 2}});
  EXPECT_FALSE(reply.ok());
  EXPECT_NE(test::text_of(reply).find("bytes payload"), std::string::npos) << test::text_of(reply);
  // A command without JSON arguments does not look at the payload.
  EXPECT_TRUE(call("get_state", InvokePayload{std::vector<std::uint8_t>{1}}).ok());
}

// Extra keys, including one named force, change nothing: both calls must agree on success and on
// the exact reply text, whatever the printer state of the machine running the test.
TEST_F(DispatcherTest, PrinterCommandsIgnoreTheirArguments) {
  auto plain = call("printer_status");
  auto with_args = call("printer_status", json{{"x", 1}, {"force", true}});
  EXPECT_EQ(plain.ok(), with_args.ok());
  EXPECT_EQ(test::text_of(plain), test::text_of(with_args));
}

// A dispatcher built with a null state still answers a known name, with a failure naming both the
// missing `state` and the command.
TEST_F(DispatcherTest, UnregisteredStateFailsNamingState) {
  Dispatcher bare{nullptr, {}, {std::make_shared<ThreadPool>(1), std::make_shared<ThreadPool>(1)}};
  auto reply = bare.run_now("get_state", test::json_value("{}"), Caller{app});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok());
  EXPECT_NE(test::text_of(*reply).find("`state`"), std::string::npos);
  EXPECT_NE(test::text_of(*reply).find("get_state"), std::string::npos);
}

// dispatch returns true once a known command is handed off and replies later through the callback;
// an unknown name returns false and its callback must never run. Both get_state replies must have
// the same text, with version 0.3.0.
TEST_F(DispatcherTest, DispatchRepliesOnceFromThePool) {
  std::promise<CommandReply> first, second;
  ASSERT_TRUE(dispatcher.dispatch("get_state", test::json_value("{}"), Caller{app},
                                  [&](CommandReply r) { first.set_value(std::move(r)); }));
  ASSERT_TRUE(dispatcher.dispatch("get_state", test::json_value("{}"), Caller{app},
                                  [&](CommandReply r) { second.set_value(std::move(r)); }));
  EXPECT_FALSE(dispatcher.dispatch("get_stat", test::json_value("{}"), Caller{app},
                                   [](CommandReply) { ADD_FAILURE() << "unknown name replied"; }));
  auto a = first.get_future().get();
  auto b = second.get_future().get();
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(test::text_of(a), test::text_of(b));
  EXPECT_EQ(json::parse(test::text_of(a))["version"], "0.3.0");
  // The text is built from the name as given: get_stat gives "command get_stat not found".
  EXPECT_EQ(Dispatcher::unknown_command_text("get_stat"), "command get_stat not found");
}

// open_binder ignores its arguments, answers null and opens the binder through the caller's app
// handle, which the recording double counts.
TEST_F(DispatcherTest, OpenBinderUsesTheCallersWindows) {
  auto reply = call("open_binder", json{{"ignored", true}});
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(test::text_of(reply), "null");
  EXPECT_EQ(app->binder_opened(), 1);
}

// Pausing saves to disk but does not raise wake; resuming does. The third call shows that a resume
// is not skipped when the stored value is already false.
TEST_F(DispatcherTest, SetPausedSavesAndWakesOnlyWhenResuming) {
  auto reply = call("set_paused", json{{"paused", true}});
  ASSERT_TRUE(reply.ok()) << test::text_of(reply);
  EXPECT_TRUE(json::parse(test::text_of(reply))["paused"]);
  EXPECT_TRUE(load_settings(state->app_dir).paused);
  EXPECT_FALSE(state->runtime->wake.wait_for(std::chrono::milliseconds{0}));

  reply = call("set_paused", json{{"paused", false}});
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(load_settings(state->app_dir).paused);
  EXPECT_TRUE(state->runtime->wake.wait_for(std::chrono::milliseconds{0}));

  // Already false: still saved, still wakes.
  reply = call("set_paused", json{{"paused", false}});
  EXPECT_TRUE(state->runtime->wake.wait_for(std::chrono::milliseconds{0}));
}

// The empty string is a valid language: it is stored and echoed unchanged. A call with no language
// key is refused and leaves the in-memory config and the wake signal untouched.
TEST_F(DispatcherTest, SetLanguageStoresTextAsItArrives) {
  auto reply = call("set_language", json{{"language", ""}});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(json::parse(test::text_of(reply))["language"], "");
  EXPECT_EQ(load_settings(state->app_dir).language, "");

  EXPECT_FALSE(call("set_language", json::object()).ok());
  EXPECT_EQ(state->config->copy().language, "");
  EXPECT_FALSE(state->runtime->wake.wait_for(std::chrono::milliseconds{0}));
}

TEST_F(DispatcherTest, FailedSaveAnswersItsTextAndKeepsTheValueInMemory) {
  // A file where the application folder should be makes every save fail.
  auto blocker = dir.write("blocker", "x");
  state->app_dir = blocker / "app";

  // A failed save of paused=false still answers with an error text and does not raise wake.
  auto reply = call("set_paused", json{{"paused", false}});
  EXPECT_FALSE(reply.ok());
  EXPECT_FALSE(test::text_of(reply).empty());
  EXPECT_FALSE(state->runtime->wake.wait_for(std::chrono::milliseconds{0}));

  // The reply is a failure, yet the new language is already in memory.
  reply = call("set_language", json{{"language", "fr"}});
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(state->config->copy().language, "fr");
}

}  // namespace
}  // namespace pellcove
