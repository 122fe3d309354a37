// One running instance per user, without a session bus: a lock file and a
// Unix socket in a private folder of the user's runtime folder. The first
// launch holds the lock and listens; a later launch finds the lock taken,
// hands its command line over the socket and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace pellcove {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  // The desktop's leave for the running instance to take the focus: the
  // activation token (or startup id) the launcher gave this launch; empty
  // when it gave none.
  std::string activation_token;
};

// A longer activation token is not passed on.
inline constexpr std::size_t kMaxActivationTokenBytes = 1024;
// A hand-over longer than this is dropped unread.
inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;
// A hand-over not complete this long after its connection was accepted is
// dropped; a second launch sends its few bytes at once.
inline constexpr std::chrono::milliseconds kHandOverTimeLimit{2000};
// Connections read at the same time; later ones wait in the backlog.
inline constexpr std::size_t kMaxHandOversAtOnce = 16;

class InstanceGuard {
 public:
  // Takes the instance lock in `folder`, creating the folder (mode 0700) when
  // missing. The folder must be the user's own: one owned by anyone else, or
  // not a folder, is an error; one open to others is closed to them. When the
  // lock is free this instance is the first and listens at once.
  static Result<std::unique_ptr<InstanceGuard>> claim(const std::filesystem::path& folder);

  // Stops serving, and frees the socket and the lock, so that the next
  // launch is a first instance, while this process may still be ending.
  // Nothing of the folder is touched after it. Also done on destruction.
  void release();
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  bool is_first() const { return listen_fd_ >= 0; }

  // First instance: accepts hand-overs on a thread of its own and calls
  // `on_second_launch` there for each one from a process of the same user.
  void serve(std::function<void(SecondLaunch)> on_second_launch);

  // Later instance: hands `launch` to the first, waiting up to `patience` in
  // all for it to listen and take the message. True when the launch was
  // delivered.
  bool hand_over(const SecondLaunch& launch, std::chrono::milliseconds patience) const;

 private:
  InstanceGuard(std::filesystem::path folder, int lock_fd, int listen_fd);
  void accept_loop(std::function<void(SecondLaunch)> on_second_launch);

  std::filesystem::path folder_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread server_;
};

}  // namespace pellcove
