// Test doubles of the platform seams, and a temporary-folder fixture.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/commands.hpp"
#include "core/json_record.hpp"
#include "core/state.hpp"
#include "platform/app_handle.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"

namespace pellcove::test {

// JSON text read as the program's strict readers see it; a test that hands
// malformed text gets a failure at the call.
JsonValue json_value(std::string_view text);
// A command's answer as the page would get it: the JSON text, or the failure's text.
inline const std::string& text_of(const CommandReply& reply) {
  return reply ? reply.value() : reply.error().text;
}

inline JsonValue json_value_of(const nlohmann::json& value) { return json_value(value.dump()); }

// A credential store in memory; `fail_reads` / `fail_writes` make it refuse.
class MemoryCredentialStore final : public CredentialStore {
 public:
  ReadResult read() override;
  bool write(const std::string& token) override;
  Status remove() override;
  Status writable() override;
  void ask_unlock(UnlockAsk why) override;
  void on_unlocked(std::function<void()> listener) override;

  std::optional<std::string> token() const;
  void set_token(std::optional<std::string> token);
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_writes{false};
  // A locked keyring: a stored token reads as locked, nothing is written or
  // removed, until `unlock`.
  std::atomic<bool> locked{false};
  // What the store was asked to unlock, in order; asking unlocks nothing.
  std::vector<UnlockAsk> unlock_asks() const;
  // The user answered the prompt: unlocked, and the listener told.
  void unlock();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::vector<UnlockAsk> asks_;
  std::function<void()> listener_;
};

struct EmittedEvent {
  std::string name;
  std::optional<std::string> payload;
};

class RecordingAppHandle final : public AppHandle {
 public:
  void show_main_window() override;
  void open_binder_window() override;
  void emit(std::string_view event, std::optional<std::string> payload_json) override;

  std::vector<EmittedEvent> events() const;
  int main_window_shown() const;
  int binder_opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
  int shown_ = 0;
  int binder_ = 0;
};

struct Notification {
  std::string title;
  std::string body;
};

class RecordingNotifier final : public Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override;
  std::vector<Notification> notifications() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> notifications_;
};

// Records what the desktop would have opened.
class RecordingOpener final : public Opener {
 public:
  void open(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  BootClock::time_point boot_now() const override;
  // Time passing while the machine runs: every clock moves.
  void advance(std::chrono::nanoseconds by);
  // Time passing while the machine sleeps: the boot-time clock goes on, as
  // the wall clock does, but a thread's own waits (the monotonic clock)
  // stand still.
  void sleep(std::chrono::nanoseconds by);
  // The system time set: only the wall clock moves.
  void set_wall(std::chrono::system_clock::time_point wall);
  void set_boot(BootClock::time_point boot);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_{std::chrono::sys_days{std::chrono::year{2025} /
                                                                    std::chrono::March / 14} +
                                              std::chrono::hours{10}};
  BootClock::time_point boot_{std::chrono::hours{1200}};
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `name` under the folder (creating parents), returns its path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// An AppState over `app_dir` with an in-memory credential store and no
// service client.
std::shared_ptr<AppState> make_state(const std::filesystem::path& app_dir, Config config = {},
                                     std::shared_ptr<MemoryCredentialStore> credentials = nullptr);

std::string read_text(const std::filesystem::path& path);
// The names in a folder, sorted; none when it cannot be listed.
std::vector<std::string> names_in(const std::filesystem::path& folder);
// The user id owning whatever has that name, links not followed.
std::optional<uid_t> owner_of(const std::filesystem::path& path);
// Everything an opened file holds, read from its start.
std::string read_from_start(int fd);

// A named pipe at `path`. Code that wrongly waits on it would wait for ever;
// unless the test ends first, the pipe is opened for writing and closed
// again after `patience`, which releases such code with an empty read.
class NamedPipe {
 public:
  explicit NamedPipe(std::filesystem::path path,
                     std::chrono::milliseconds patience = std::chrono::seconds(10));
  ~NamedPipe();
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;
  // Whether it had to release a waiting reader.
  bool released_a_reader();

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ending_ = false;
  bool released_ = false;
  std::thread guard_;
};

}  // namespace pellcove::test
