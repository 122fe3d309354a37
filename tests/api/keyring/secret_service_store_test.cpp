// The device token store against a real Secret Service: a gnome-keyring of
// its own, started by tools/with-session.sh (see tests/cmake/api.cmake).
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/secret_service_store.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

using namespace std::chrono_literals;
using Status = CredentialStore::Status;

struct ToolRun {
  int exit_code = -1;
  std::string output;
};

// Runs the desktop's own command-line tool on the same keyring; `input`, a
// printf format, is its standard input.
ToolRun secret_tool(const std::string& arguments, const std::string& input = "") {
  std::string command = "secret-tool " + arguments + " service 'Pellcove Desktop' username device-token 2>/dev/null";
  if (!input.empty()) command = "printf '" + input + "' | " + command;
  ToolRun run;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
    int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

// The number of items the tool finds for the program's attributes.
std::size_t stored_items() {
  auto tool = secret_tool("search --all");
  std::size_t items = 0;
  for (std::size_t at = 0; (at = tool.output.find("[/", at)) != std::string::npos; ++at) ++items;
  return items;
}

// The ids of this process's threads named `name`, in order.
std::vector<long> threads_named(const std::string& name) {
  std::vector<long> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ids.push_back(std::stol(task.path().filename().string()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The ids in `now` that are not in `before`.
std::vector<long> added(const std::vector<long>& before, const std::vector<long>& now) {
  std::vector<long> out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(out));
  return out;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("PELLCOVE_TEST_KEYRING");
    if (!keyring || std::string(keyring) != "1") GTEST_SKIP() << "no test keyring (run under tools/with-session.sh)";
    store->remove();
  }

  std::shared_ptr<CredentialStore> store = make_secret_service_store({.read_timeout = 10s, .write_timeout = 10s});
};

TEST_F(Keyring, WriteReplaceReadDelete) {
  EXPECT_EQ(store->read().status, Status::not_found);
  EXPECT_EQ(store->remove(), Status::not_found);

  ASSERT_TRUE(store->write("first-token"));
  auto first = store->read();
  EXPECT_EQ(first.status, Status::ok);
  EXPECT_EQ(first.token, "first-token");

  ASSERT_TRUE(store->write("second-token"));
  EXPECT_EQ(store->read().token, "second-token");
  EXPECT_EQ(stored_items(), 1u);
  EXPECT_EQ(secret_tool("lookup").output, "second-token");

  EXPECT_EQ(store->remove(), Status::ok);
  EXPECT_EQ(store->read().status, Status::not_found);
  EXPECT_NE(secret_tool("lookup").exit_code, 0);
}

// A store's calls run on threads that live as long as the store (one for
// reads, one for changes): the session bus connection keeps an entry for
// every thread that ever called on it, so a thread per call would grow the
// program with every read.
TEST_F(Keyring, CallsRunOnThreadsThatLiveAsLongAsTheStore) {
  const auto before = threads_named("keyring");
  auto own = make_secret_service_store({.read_timeout = 10s, .write_timeout = 10s});
  ASSERT_TRUE(own->write("token"));
  EXPECT_EQ(own->read().token, "token");
  const auto threads = added(before, threads_named("keyring"));
  ASSERT_EQ(threads.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(own->read().token, "token");
    ASSERT_TRUE(own->write("token"));
    EXPECT_EQ(added(before, threads_named("keyring")), threads);
  }
  EXPECT_EQ(own->remove(), Status::ok);
  EXPECT_EQ(added(before, threads_named("keyring")), threads);

  own.reset();
  EXPECT_TRUE(test::eventually([&] { return added(before, threads_named("keyring")).empty(); }));
}

TEST_F(Keyring, TokenStoredByTheDesktopToolIsTheProgramsToken) {
  ASSERT_EQ(secret_tool("store --label=elsewhere", "from-the-tool").exit_code, 0);
  auto read = store->read();
  EXPECT_EQ(read.status, Status::ok);
  EXPECT_EQ(read.token, "from-the-tool");

  // Pairing again replaces that item: no older copy is left to be read.
  ASSERT_TRUE(store->write("paired-again"));
  EXPECT_EQ(stored_items(), 1u);
  EXPECT_EQ(store->read().token, "paired-again");
  EXPECT_EQ(secret_tool("lookup").output, "paired-again");
}

TEST_F(Keyring, SecretThatIsNotTextReadsAsNoToken) {
  ASSERT_EQ(secret_tool("store --label=binary", "\\377\\376").exit_code, 0);
  EXPECT_NE(store->read().status, Status::ok);
}

TEST_F(Keyring, LimitIs1280Utf16Units) {
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  struct Case {
    std::string token;
    bool stored;
  };
  for (const auto& c : {Case{"", true}, Case{std::string(1280, 'a'), true}, Case{std::string(1281, 'a'), false},
                        Case{[&] {
                               std::string t;
                               for (int i = 0; i < 640; ++i) t += emoji;
                               return t;
                             }(),
                             true},
                        Case{std::string(1279, 'a') + emoji, false}}) {
    ASSERT_TRUE(store->write("before"));
    EXPECT_EQ(store->write(c.token), c.stored) << c.token.size() << " bytes";
    auto read = store->read();
    EXPECT_EQ(read.status, Status::ok);
    EXPECT_EQ(read.token, c.stored ? c.token : "before");
  }
}

// Locks the session's default keyring, as automatic login or a restarted
// keyring daemon leaves it.
void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool prompt_showing() {
  return run("xdotool search --onlyvisible --class gcr-prompter >/dev/null 2>&1") == 0;
}

// Answers the prompt on the display as a user would ("unlock" or "dismiss").
int answer_prompt(const std::string& answer) {
  return run(std::string(PELLCOVE_ANSWER_PROMPT) + " " + answer);
}

// These run alone in a session of their own: they lock that session's
// keyring, and answer its prompts on that session's display.
class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("PELLCOVE_TEST_KEYRING");
    if (!keyring || std::string(keyring) != "1") GTEST_SKIP() << "no test keyring (run under tools/with-session.sh)";
    store->remove();
    store->on_unlocked([this] { ++unlocks; });
  }

  std::shared_ptr<CredentialStore> store =
      make_secret_service_store({.read_timeout = 10s, .write_timeout = 10s});
  std::atomic<int> unlocks{0};
};

// A locked keyring is a keyring to unlock, not a missing token: it reads as
// locked, and nothing changes the token it holds. None of these prompts.
TEST_F(LockedKeyring, IsReadAsLockedAndLeftAsItIs) {
  ASSERT_TRUE(store->write("paired"));
  lock_default_collection();
  if (HasFatalFailure()) return;

  EXPECT_EQ(store->read().status, Status::locked);
  EXPECT_EQ(store->writable(), Status::locked);
  EXPECT_FALSE(store->write("new"));
  EXPECT_EQ(store->remove(), Status::locked);
  EXPECT_EQ(stored_items(), 1u);
  EXPECT_FALSE(prompt_showing());
  EXPECT_EQ(unlocks, 0);
}

// A keyring daemon that restarts comes back locked: the same store, in use
// before, reads it as locked and has it unlocked through the new daemon.
TEST_F(LockedKeyring, ADaemonThatRestartedIsReadAsLockedAndUnlocked) {
  ASSERT_TRUE(store->write("paired"));
  ASSERT_EQ(store->read().token, "paired");
  ASSERT_EQ(run("kill $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets "
                "| grep -o '[0-9]*,' | tr -d ,)"),
            0);
  const std::string has_owner =
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true";
  ASSERT_TRUE(test::eventually([&] { return run(has_owner) != 0; }));
  ASSERT_EQ(run("gnome-keyring-daemon --components=secrets --daemonize </dev/null >/dev/null 2>&1"), 0);
  ASSERT_TRUE(test::eventually([&] { return run(has_owner) == 0; }));

  EXPECT_EQ(store->read().status, Status::locked);
  store->ask_unlock(UnlockAsk::on_its_own);
  ASSERT_EQ(answer_prompt("unlock"), 0);
  ASSERT_TRUE(test::eventually([&] { return unlocks == 1; }));
  EXPECT_EQ(store->read().token, "paired");
}

// The unlock request reaches the Secret Service, whose prompt shows; the
// user's answer decides. A dismissed prompt comes back on the user's act.
TEST_F(LockedKeyring, AskingShowsTheDesktopsPromptAndTheAnswerDecides) {
  struct Case {
    const char* name;
    bool token_stored;
    UnlockAsk why;
  };
  const Case cases[] = {
      {"the token's item, on the program's own", true, UnlockAsk::on_its_own},
      {"the token's item, by the user", true, UnlockAsk::by_user},
      {"no token yet, to pair", false, UnlockAsk::to_pair},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->remove();
    if (c.token_stored) {
      ASSERT_TRUE(store->write("paired"));
    }
    lock_default_collection();
    if (HasFatalFailure()) return;
    const int before = unlocks;

    store->ask_unlock(c.why);
    ASSERT_EQ(answer_prompt("dismiss"), 0);
    EXPECT_EQ(store->read().status, c.token_stored ? Status::locked : Status::not_found);
    EXPECT_EQ(store->writable(), Status::locked);

    // Asked again by the user's act once the dismissed prompt has ended.
    const auto again = c.why == UnlockAsk::to_pair ? UnlockAsk::to_pair : UnlockAsk::by_user;
    ASSERT_TRUE(test::eventually([&] {
      store->ask_unlock(again);
      return prompt_showing();
    }));
    ASSERT_EQ(answer_prompt("unlock"), 0);
    ASSERT_TRUE(test::eventually([&] { return unlocks == before + 1; }));
    EXPECT_EQ(store->writable(), Status::ok);
    auto read = store->read();
    if (c.token_stored) {
      EXPECT_EQ(read.status, Status::ok);
      EXPECT_EQ(read.token, "paired");
    } else {
      EXPECT_EQ(read.status, Status::not_found);
    }
  }
}

// Runs on a bus where the Secret Service's name is held by a process that
// never answers: every call must give up on its own, long before the bus's
// 25-second call time-out.
TEST(SilentKeyring, EveryCallGivesUpInBoundedTime) {
  const char* silent = std::getenv("PELLCOVE_SILENT_KEYRING");
  if (!silent || std::string(silent) != "1") GTEST_SKIP() << "run under with_silent_secret_service.sh";
  auto store = make_secret_service_store({.read_timeout = 500ms, .write_timeout = 500ms});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(store->read().status, Status::failure);
  EXPECT_FALSE(store->write("token"));
  EXPECT_EQ(store->remove(), Status::failure);
  EXPECT_EQ(store->writable(), Status::failure);
  store->ask_unlock(UnlockAsk::by_user);  // returns at once, whatever the service does
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace pellcove
