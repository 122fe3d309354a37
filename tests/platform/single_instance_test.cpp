// One instance per user: the lock, the private folder and the hand-over.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/linux/single_instance.hpp"
#include "support/doubles.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

using test::TempDir;

std::unique_ptr<InstanceGuard> claim(const std::filesystem::path& folder) {
  auto claimed = InstanceGuard::claim(folder);
  if (!claimed) {
    ADD_FAILURE() << claimed.error().text;
    return nullptr;
  }
  return std::move(claimed.value());
}

sockaddr_un socket_address(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  return address;
}

// Collects hand-overs from the serving thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;

  std::function<void(SecondLaunch)> sink() {
    return [this](SecondLaunch launch) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(launch));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return launches.size() >= count; });
  }
};

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
  TempDir temp;
  const auto folder = temp.path() / "com.pellcove.desktop";
  auto first = claim(folder);
  ASSERT_TRUE(first->is_first());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Inbox inbox;
  first->serve(inbox.sink());
  for (int i = 0; i < 2; ++i) {
    auto second = claim(folder);
    ASSERT_FALSE(second->is_first());
    EXPECT_TRUE(second->hand_over({{"pellcove-desktop", "--x", "\xff"}, "/home/ana", ""},
                                  std::chrono::seconds(2)));
  }
  // Arguments too long for a hand-over still bring the first forward.
  auto long_launch = claim(folder);
  EXPECT_TRUE(long_launch->hand_over(
      {{"pellcove-desktop", std::string(kMaxHandOverBytes, 'a')}, "/tmp", ""}, std::chrono::seconds(2)));
  ASSERT_TRUE(inbox.wait_for(3));
  EXPECT_EQ(inbox.launches[0].args,
            (std::vector<std::string>{"pellcove-desktop", "--x", "\uFFFD"}));
  EXPECT_EQ(inbox.launches[1].cwd, "/home/ana");
  EXPECT_EQ(inbox.launches[2].cwd, "/tmp");

  // Once the first is gone, the next launch is the first.
  first.reset();
  EXPECT_TRUE(claim(folder)->is_first());
}

// Leaving, the program frees the instance before its process has ended (a
// thread held by a hung share may keep it): the next launch is a new first
// instance, and what the old one does after that never disturbs it.
TEST(SingleInstance, ReleasedBeforeTheProcessEndsTheNextLaunchIsTheFirst) {
  TempDir temp;
  const auto folder = temp.path() / "com.pellcove.desktop";
  auto leaving = claim(folder);
  Inbox old_inbox;
  leaving->serve(old_inbox.sink());
  leaving->release();
  EXPECT_FALSE(leaving->is_first());

  auto next = claim(folder);
  ASSERT_TRUE(next->is_first());
  Inbox inbox;
  next->serve(inbox.sink());
  EXPECT_TRUE(claim(folder)->hand_over({{"pellcove-desktop"}, "/one", ""}, std::chrono::seconds(2)));
  leaving.reset();
  EXPECT_TRUE(claim(folder)->hand_over({{"pellcove-desktop"}, "/two", ""}, std::chrono::seconds(2)));
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.launches[0].cwd, "/one");
  EXPECT_EQ(inbox.launches[1].cwd, "/two");
  EXPECT_TRUE(old_inbox.launches.empty());
}

// A connection to `socket_path` that sends a blank every 100 ms, as a
// stalling peer would, until the listener drops it or 12 seconds pass.
class Trickler {
 public:
  explicit Trickler(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = socket_address(socket_path);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    thread_ = std::thread([this] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
      while (std::chrono::steady_clock::now() < end) {
        if (::send(fd_, " ", 1, MSG_NOSIGNAL) != 1) {
          dropped = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Trickler() {
    thread_.join();
    ::close(fd_);
  }
  std::atomic<bool> dropped{false};

 private:
  int fd_ = -1;
  std::thread thread_;
};

// The launcher's activation token reaches the first instance, so that its
// window may take the focus; a text that is no token does not, and a message
// from an older launch without one still brings the window forward.
TEST(SingleInstance, TheActivationTokenIsHandedOver) {
  TempDir temp;
  const auto folder = temp.path() / "com.pellcove.desktop";
  auto first = claim(folder);
  Inbox inbox;
  first->serve(inbox.sink());
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::string received;
  };
  const Case cases[] = {
      {{"pellcove-desktop"}, "9b5e1e1c-7d1d-4e0c-8f0e-2f1f0c7e2a11_TIME0", "9b5e1e1c-7d1d-4e0c-8f0e-2f1f0c7e2a11_TIME0"},
      {{"pellcove-desktop"}, "gio-launch-Pellcove Desktop-4242-0_TIME123", "gio-launch-Pellcove Desktop-4242-0_TIME123"},
      {{"pellcove-desktop"}, "caf\xc3\xa9", ""},
      {{"pellcove-desktop"}, "line\nbreak", ""},
      {{"pellcove-desktop"}, std::string(kMaxActivationTokenBytes + 1, 'a'), ""},
      {{"pellcove-desktop"}, "", ""},
      // Arguments too long to be heard are dropped; the token stays.
      {{"pellcove-desktop", std::string(kMaxHandOverBytes, 'a')}, "token-1", "token-1"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(claim(folder)->hand_over({c.args, "/tmp", c.token}, std::chrono::seconds(2)));
  }
  // As an older version of the program hands over: no token at all.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = socket_address(folder / "instance.sock");
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string old = R"({"args":["pellcove-desktop"],"cwd":"/old"})";
    ASSERT_EQ(::send(fd, old.data(), old.size(), MSG_NOSIGNAL), static_cast<ssize_t>(old.size()));
    ::close(fd);
  }
  ASSERT_TRUE(inbox.wait_for(std::size(cases) + 1));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(inbox.launches[i].activation_token, cases[i].received) << "case " << i;
  }
  EXPECT_EQ(inbox.launches.back().cwd, "/old");
  EXPECT_EQ(inbox.launches.back().activation_token, "");
}

TEST(SingleInstance, AStallingPeerHoldsUpNeitherTheNextLaunchNorTheListener) {
  TempDir temp;
  const auto folder = temp.path() / "com.pellcove.desktop";
  auto first = claim(folder);
  Inbox inbox;
  first->serve(inbox.sink());
  Trickler trickler(folder / "instance.sock");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  EXPECT_TRUE(claim(folder)->hand_over({{"pellcove-desktop"}, "/home/ana", ""}, std::chrono::seconds(2)));
  // Within seconds, not when the stalling peer is done.
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].cwd, "/home/ana");
  // The stalling peer is dropped once its time is up.
  EXPECT_TRUE(test::eventually([&] { return trickler.dropped.load(); }, std::chrono::seconds(8)));
}

TEST(SingleInstance, ASecondLaunchWaitsNoLongerThanItsPatience) {
  TempDir temp;
  const auto folder = temp.path() / "com.pellcove.desktop";
  auto first = claim(folder);  // holds the lock but never takes a connection
  const auto address = socket_address(folder / "instance.sock");
  std::vector<int> queued;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());

  auto second = claim(folder);
  auto delivered = std::async(std::launch::async, [&] {
    return second->hand_over({{"pellcove-desktop"}, "/", ""}, std::chrono::milliseconds(300));
  });
  // Generous: only fails when the launch waits far past its patience.
  const bool returned = delivered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned);
  first.reset();  // frees a launch stuck in `connect`
  EXPECT_FALSE(delivered.get());
  for (const int fd : queued) ::close(fd);
}

TEST(SingleInstance, APrivateFolderOnly) {
  TempDir temp;
  const auto open_folder = temp.path() / "open";
  std::filesystem::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  auto guard = claim(open_folder);
  struct stat st {};
  ASSERT_EQ(::stat(open_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto file = temp.write("file", "");
  EXPECT_FALSE(InstanceGuard::claim(file));
  std::filesystem::create_directory_symlink(open_folder, temp.path() / "link");
  EXPECT_FALSE(InstanceGuard::claim(temp.path() / "link"));
}

// A connection to `address` that sends `bytes`, from a process of `uid`,
// and is closed before this returns. Whether all was sent is not asked: the
// listener may hang up on a sender it refuses before the last byte.
void send_from(const sockaddr_un& address, const std::string& bytes, uid_t uid) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (uid != ::getuid() && ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(SingleInstance, HandOversAreCheckedBeforeTheyAreRead) {
  TempDir temp;
  const auto folder = temp.path() / "com.pellcove.desktop";
  const auto socket_path = folder / "instance.sock";
  auto first = claim(folder);
  Inbox inbox;
  first->serve(inbox.sink());
  const auto address = socket_address(socket_path);

  if (::getuid() == 0) {
    // Another user's process is not heard, whatever it sends. It is let
    // reach the socket so that the listener is what turns it away.
    ::chmod(temp.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod(socket_path.c_str(), 0777);
    send_from(address, R"({"args":["a"],"cwd":"/other"})", 65534);
  }
  send_from(address, "not json", ::getuid());
  // Padding makes it one byte too long.
  std::string big = R"({"args":["a"],"cwd":"/big"})";
  big.insert(1, kMaxHandOverBytes - big.size() + 1, ' ');
  send_from(address, big, ::getuid());
  send_from(address, R"({"args":["a"],"cwd":"/good"})", ::getuid());

  // Each sender is done before the next connects, and the listener reads the
  // connections in that order: one wrongly heard would arrive first.
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.launches.size(), 1u);
  EXPECT_EQ(inbox.launches[0].args, std::vector<std::string>{"a"});
  EXPECT_EQ(inbox.launches[0].cwd, "/good");
}

}  // namespace
}  // namespace pellcove
