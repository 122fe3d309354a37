// The device token store against a real Secret Service: a gnome-keyring of
// its own, started by tools/with-session.sh (see tests/cmake/api.cmake).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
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

// Runs alone in a session of its own: it locks that session's keyring.
TEST(LockedKeyring, ReadFailsAndWritesAreRefusedInBoundedTime) {
  const char* keyring = std::getenv("PELLCOVE_TEST_KEYRING");
  if (!keyring || std::string(keyring) != "1") GTEST_SKIP() << "no test keyring (run under tools/with-session.sh)";
  auto store = make_secret_service_store({.read_timeout = 3s, .write_timeout = 2s});
  ASSERT_TRUE(store->write("paired"));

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

  // A failure, not "no token": a locked keyring must not read as an unpaired
  // workstation.
  EXPECT_EQ(store->read().status, Status::failure);
  EXPECT_FALSE(store->write("new"));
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace pellcove
