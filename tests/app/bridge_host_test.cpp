// The program's end of the invoke bridge, without a display: which messages it
// refuses, how commands and their answers travel, the listener table and the
// file picker's answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bridge_host.hpp"
#include "app/dispatch.hpp"
#include "core/thread_pool.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kOwnPage = "pellcove://localhost/index.html";

// Stands in for the main loop: tasks wait until the test runs them.
class MainLoop {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
  }
  // Runs the tasks posted so far, after waiting up to `wait` for the first.
  std::size_t run(std::chrono::milliseconds wait = 10s) {
    std::deque<std::function<void()>> tasks;
    {
      std::unique_lock lock(mutex_);
      posted_.wait_for(lock, wait, [this] { return !tasks_.empty(); });
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    return tasks.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

struct DialogRequest {
  std::string window;
  OpenDialogOptions options;
  std::function<void(std::vector<std::string>)> chosen;
};

// The replies a page got, in order.
struct Page {
  std::vector<CommandReply> replies;
  PageReply reply() {
    return [this](const CommandReply& answer) { replies.push_back(answer); };
  }
};

class BridgeHostTest : public testing::Test {
 protected:
  BridgeHost make_host(CommandAllowList allow_list) {
    return BridgeHost(BridgeHostServices{
        dispatcher,
        app,
        allow_list,
        [this](std::function<void()> task) { loop.post(std::move(task)); },
        [this](std::string_view window, const OpenDialogOptions& options,
               std::function<void(std::vector<std::string>)> chosen) {
          dialogs.push_back({std::string(window), options, std::move(chosen)});
        },
        [this](const std::string& text) {
          clipboard_writes.push_back(text);
          return clipboard_takes;
        },
    });
  }

  // Sends `message` from `window`'s own page; the one reply it got at once.
  CommandReply call(std::string_view window, const json& message) {
    Page page;
    host.receive(window, kOwnPage, message.dump(), page.reply());
    EXPECT_EQ(page.replies.size(), 1u) << message;
    return page.replies.empty() ? CommandReply(fail("no reply")) : page.replies.front();
  }

  test::TempDir dir;
  const AppContext context = build_context(embedded_assets());
  std::shared_ptr<test::RecordingAppHandle> app = std::make_shared<test::RecordingAppHandle>();
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(
      test::make_state(dir.path() / "app"), PrinterServices{},
      CommandLanes{std::make_shared<ThreadPool>(1), std::make_shared<ThreadPool>(2)});
  MainLoop loop;
  std::vector<DialogRequest> dialogs;
  std::vector<std::string> clipboard_writes;
  bool clipboard_takes = true;
  BridgeHost host = make_host(context.allow_list);
};

TEST_F(BridgeHostTest, RefusesMessagesThatAreNotCallsFromTheProgramsPages) {
  struct Case {
    std::string_view address;
    std::optional<std::string_view> message;
    std::string_view error;  // the reply's text, or its start when it ends with "…"
  };
  for (const Case& c : {
           Case{"https://example.com/index.html", R"({"cmd":"get_state"})",
                "call refused: not a page of the program"},
           Case{"pellcove://localhost", R"({"cmd":"get_state"})", "call refused: not a page of the program"},
           Case{"pellcove://localhost.evil/index.html", R"({"cmd":"get_state"})",
                "call refused: not a page of the program"},
           Case{"", R"({"cmd":"get_state"})", "call refused: not a page of the program"},
           Case{kOwnPage, std::nullopt, "invalid call: not a string"},
           Case{kOwnPage, R"({"cmd":"get_state"} trailing)", "invalid call…"},
           Case{kOwnPage, R"({"args":{}})", "invalid call…"},
       }) {
    Page page;
    host.receive("main", c.address, c.message, page.reply());
    ASSERT_EQ(page.replies.size(), 1u) << c.address;
    EXPECT_FALSE(page.replies[0].ok());
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(test::text_of(page.replies[0]).starts_with(c.error.substr(0, c.error.size() - 3)))
          << test::text_of(page.replies[0]);
    } else {
      EXPECT_EQ(test::text_of(page.replies[0]), c.error);
    }
  }
  EXPECT_EQ(loop.run(0ms), 0u);
}

TEST_F(BridgeHostTest, CommandsRunOnWorkersAndAnswerOnTheMainThread) {
  Page page;
  host.receive("main", kOwnPage, R"({"cmd":"get_state"})", page.reply());
  host.receive("main", kOwnPage, R"({"cmd":"open_binder"})", page.reply());
  // Nothing reaches the page until the main loop runs the answers.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(page.replies.empty());
  std::size_t ran = 0;
  for (int round = 0; round < 100 && ran < 2; ++round) ran += loop.run(100ms);
  ASSERT_EQ(page.replies.size(), 2u);
  std::optional<json> state;
  for (const auto& reply : page.replies) {
    ASSERT_TRUE(reply.ok()) << test::text_of(reply);
    if (test::text_of(reply) != "null") state = json::parse(test::text_of(reply));
  }
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["version"], "0.3.0");
  // The command got the host's application handle as its caller's.
  EXPECT_EQ(app->binder_opened(), 1);

  // An unknown command is refused at once, on the main thread.
  const CommandReply unknown = call("main", {{"cmd", "no_such_command"}});
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(test::text_of(unknown), "command no_such_command not found");
}

// A reply holds the engine's request, which only the main thread may let go:
// the worker must keep no share of it once the answer is on its way there.
TEST_F(BridgeHostTest, AReplyIsLetGoOnTheMainThread) {
  struct Released {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::thread::id> on;
  };
  auto released = std::make_shared<Released>();
  struct Held {
    explicit Held(std::shared_ptr<Released> to_tell) : released(std::move(to_tell)) {}
    std::shared_ptr<Released> released;
    ~Held() {
      std::lock_guard lock(released->mutex);
      released->on = std::this_thread::get_id();
      released->changed.notify_all();
    }
  };
  // The worker stays in the hand-over until the main loop has answered the
  // page, so that whatever it still holds outlives the main thread's share.
  // It waits on a copy of the future: it may still be leaving wait() when the
  // test ends.
  std::promise<void> answered;
  const std::shared_future<void> answered_then = answered.get_future().share();
  BridgeHost waiting_host(BridgeHostServices{
      dispatcher, app, context.allow_list,
      [this, answered_then](std::function<void()> task) {
        loop.post(std::move(task));
        answered_then.wait();
      },
      nullptr, nullptr});
  bool got = false;
  waiting_host.receive("main", kOwnPage, R"({"cmd":"get_state"})",
                       [&got, held = std::make_shared<Held>(released)](const CommandReply&) { got = true; });
  EXPECT_EQ(loop.run(), 1u);
  answered.set_value();
  ASSERT_TRUE(got);
  std::unique_lock lock(released->mutex);
  ASSERT_TRUE(released->changed.wait_for(lock, 10s, [&] { return released->on.has_value(); }));
  EXPECT_EQ(*released->on, std::this_thread::get_id());
}

TEST_F(BridgeHostTest, ListenersBelongToTheirWindowUntilItsPageGoes) {
  const auto listen = [&](std::string_view window, std::string_view event, int id) {
    return call(window, {{"cmd", "plugin:event|listen"}, {"args", {{"event", event}, {"id", id}}}});
  };
  EXPECT_EQ(test::text_of(listen("main", "pellcove://event", 1)), "null");
  EXPECT_EQ(test::text_of(listen("binder", "pellcove://event", 1)), "null");
  EXPECT_EQ(test::text_of(listen("main", "pellcove://changed", 2)), "null");
  using Windows = std::vector<std::string>;
  EXPECT_EQ(host.windows_listening_to("pellcove://event"), (Windows{"binder", "main"}));
  EXPECT_EQ(host.windows_listening_to("pellcove://printed"), Windows{});

  // Unlistening takes the one listener of that window only.
  EXPECT_EQ(test::text_of(call("main", {{"cmd", "plugin:event|unlisten"}, {"args", {{"id", 1}}}})), "null");
  EXPECT_EQ(host.windows_listening_to("pellcove://event"), Windows{"binder"});
  EXPECT_EQ(host.windows_listening_to("pellcove://changed"), Windows{"main"});

  // A new document in the window, or its closing, ends its listeners.
  host.forget_listeners("binder");
  EXPECT_EQ(host.windows_listening_to("pellcove://event"), Windows{});
  EXPECT_EQ(host.windows_listening_to("pellcove://changed"), Windows{"main"});

  // Refusals leave the table as it was.
  const CommandReply elsewhere = listen("other", "pellcove://event", 5);
  EXPECT_EQ(test::text_of(elsewhere), "plugin:event|listen not allowed on window other");
  const CommandReply bad = call("main", {{"cmd", "plugin:event|listen"}, {"args", {{"event", 1}, {"id", 5}}}});
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(test::text_of(bad).starts_with("invalid args for command `plugin:event|listen`: ")) << test::text_of(bad);
  EXPECT_EQ(test::text_of(call("main", {{"cmd", "plugin:updater|check"}})),
            "plugin:updater|check not allowed on window main");
  EXPECT_EQ(host.windows_listening_to("pellcove://event"), Windows{});
}

TEST_F(BridgeHostTest, FilePickerAnswersTheWindowThatAsked) {
  Page page;
  host.receive("binder", kOwnPage,
               R"({"cmd":"plugin:dialog|open","args":{"directory":true,"multiple":true,"title":"Dossier"}})",
               page.reply());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].window, "binder");
  EXPECT_TRUE(dialogs[0].options.directory);
  EXPECT_TRUE(dialogs[0].options.multiple);
  EXPECT_EQ(dialogs[0].options.title, "Dossier");
  EXPECT_TRUE(page.replies.empty());
  dialogs[0].chosen({"/a", "/b c"});
  ASSERT_EQ(page.replies.size(), 1u);
  EXPECT_EQ(test::text_of(page.replies[0]), R"(["/a","/b c"])");

  host.receive("main", kOwnPage, R"({"cmd":"plugin:dialog|open"})", page.reply());
  ASSERT_EQ(dialogs.size(), 2u);
  dialogs[1].chosen({});
  ASSERT_EQ(page.replies.size(), 2u);
  EXPECT_EQ(test::text_of(page.replies[1]), "null");

  const CommandReply bad = call("main", {{"cmd", "plugin:dialog|open"}, {"args", {{"multiple", "yes"}}}});
  EXPECT_TRUE(test::text_of(bad).starts_with("invalid args for command `plugin:dialog|open`: ")) << test::text_of(bad);
  EXPECT_EQ(dialogs.size(), 2u);
}

// The page says "press Ctrl+V" only on the desktop's word that the clipboard
// holds the text: a write the desktop refused answers as failed.
TEST_F(BridgeHostTest, AClipboardWriteAnswersWhetherTheDesktopTookIt) {
  const json write = {{"cmd", "plugin:clipboard|write_text"}, {"args", {{"text", "/h/Tremblay 2024"}}}};
  const CommandReply taken = call("binder", write);
  EXPECT_TRUE(taken.ok());
  EXPECT_EQ(test::text_of(taken), "null");

  clipboard_takes = false;
  const CommandReply refused = call("binder", write);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(test::text_of(refused), kClipboardRefusedText);
  EXPECT_EQ(clipboard_writes, (std::vector<std::string>{"/h/Tremblay 2024", "/h/Tremblay 2024"}));

  const CommandReply bad = call("binder", {{"cmd", "plugin:clipboard|write_text"}, {"args", {{"text", 5}}}});
  EXPECT_TRUE(test::text_of(bad).starts_with("invalid args for command `plugin:clipboard|write_text`: "))
      << test::text_of(bad);
  EXPECT_EQ(test::text_of(call("other", write)), "plugin:clipboard|write_text not allowed on window other");
  EXPECT_EQ(clipboard_writes.size(), 2u);
}

TEST_F(BridgeHostTest, AGrantedShellCommandTheHostDoesNotKnowIsRefused) {
  static constexpr std::string_view kCommands[] = {"plugin:dialog|save"};
  static constexpr std::string_view kWindows[] = {"main"};
  host = make_host(CommandAllowList(kCommands, kWindows));
  EXPECT_EQ(test::text_of(call("main", {{"cmd", "plugin:dialog|save"}})),
            "plugin:dialog|save not allowed on window main");
  EXPECT_TRUE(dialogs.empty());
}

}  // namespace
}  // namespace pellcove
