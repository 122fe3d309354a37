/*
 * Provides in-memory test doubles for the platform interfaces, plus helpers working on real files.
 * The recording doubles and the clock keep their state behind a mutex and return copies, so tests
 * can inspect what was recorded while other threads still call in. The credential store models a
 * keyring whose atomic flags make it fail or report locked until unlock() clears the flag and
 * calls the registered listener. NamedPipe runs a guard thread that, after a patience period,
 * opens its FIFO once to release a blocked reader.
 */
#include "support/doubles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "core/regular_file.hpp"

namespace pellcove::test {

JsonValue json_value(std::string_view text) {
  auto value = parse_json_strict(text);
  // Records a non-fatal gtest failure with the parser's message and returns a default JsonValue,
  // so the test keeps running.
  if (!value) ADD_FAILURE() << "not JSON: " << text << ": " << value.error().text;
  return value ? std::move(value).value() : JsonValue{};
}

CredentialStore::ReadResult MemoryCredentialStore::read() {
  std::lock_guard lock(mutex_);
  // Checks run in a fixed order: fail_reads first, then a missing token, then locked. So a locked
  // store without a token reads not_found.
  if (fail_reads) return {Status::failure, {}};
  if (!token_) return {Status::not_found, {}};
  if (locked) return {Status::locked, {}};
  return {Status::ok, *token_};
}

bool MemoryCredentialStore::write(const std::string& token) {
  std::lock_guard lock(mutex_);
  // A failing or locked store keeps its previous token.
  if (fail_writes || locked) return false;
  token_ = token;
  return true;
}

CredentialStore::Status MemoryCredentialStore::remove() {
  std::lock_guard lock(mutex_);
  // fail_writes makes removal fail; a missing token gives not_found even while locked.
  if (fail_writes) return Status::failure;
  if (!token_) return Status::not_found;
  if (locked) return Status::locked;
  token_.reset();
  return Status::ok;
}

CredentialStore::Status MemoryCredentialStore::writable() {
  // Reads only the atomic flags, so it takes no lock; failure outranks locked.
  if (fail_writes) return Status::failure;
  return locked ? Status::locked : Status::ok;
}

void MemoryCredentialStore::ask_unlock(UnlockAsk why) {
  std::lock_guard lock(mutex_);
  // Only records the ask; the store stays locked until a test calls unlock().
  asks_.push_back(why);
}

void MemoryCredentialStore::on_unlocked(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<UnlockAsk> MemoryCredentialStore::unlock_asks() const {
  std::lock_guard lock(mutex_);
  return asks_;
}

void MemoryCredentialStore::unlock() {
  // locked is cleared before the listener runs, so the listener sees an unlocked store. The
  // listener is copied under the lock but called after release, so one that uses the store does
  // not deadlock on mutex_.
  locked = false;
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

std::optional<std::string> MemoryCredentialStore::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void MemoryCredentialStore::set_token(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void RecordingAppHandle::show_main_window() {
  std::lock_guard lock(mutex_);
  ++shown_;
}

void RecordingAppHandle::open_binder_window() {
  std::lock_guard lock(mutex_);
  ++binder_;
}

void RecordingAppHandle::emit(std::string_view event, std::optional<std::string> payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::move(payload_json)});
}

std::vector<EmittedEvent> RecordingAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int RecordingAppHandle::main_window_shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

int RecordingAppHandle::binder_opened() const {
  std::lock_guard lock(mutex_);
  return binder_;
}

void RecordingNotifier::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body});
}

std::vector<Notification> RecordingNotifier::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

BootClock::time_point ManualClock::boot_now() const {
  std::lock_guard lock(mutex_);
  return boot_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  // The nanoseconds are cast to the system clock's tick, truncating any finer remainder on the
  // wall clock; the boot clock takes them whole.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  boot_ += by;
}

void ManualClock::sleep(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  boot_ += by;
}

void RecordingOpener::open(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened_.push_back(path);
}

std::vector<std::filesystem::path> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  // Moves only the wall clock; the boot clock keeps its value.
  wall_ = wall;
}

void ManualClock::set_boot(BootClock::time_point boot) {
  std::lock_guard lock(mutex_);
  boot_ = boot;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pellcove-test.XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place and creates the folder, so pattern then holds
  // the final path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into ec instead of being thrown, since a destructor must not throw; remove_all is
  // tried even if the walk stopped early.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, std::string_view bytes) const {
  auto target = path_ / name;
  std::filesystem::create_directories(target.parent_path());
  // Truncates any existing file of that name.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return target;
}

std::shared_ptr<AppState> make_state(const std::filesystem::path& app_dir, Config config,
                                     std::shared_ptr<MemoryCredentialStore> credentials) {
  auto state = std::make_shared<AppState>();
  state->app_dir = app_dir;
  state->config = std::make_shared<Locked<Config>>(std::move(config));
  state->runtime = std::make_shared<RuntimeState>();
  // A null store gets a fresh, empty MemoryCredentialStore; config moves into a shared Locked
  // holder.
  state->credentials = credentials ? std::move(credentials) : std::make_shared<MemoryCredentialStore>();
  return state;
}

std::string read_text(const std::filesystem::path& path) {
  // Whole buffers at a time: a character at a time took seconds for the
  // large documents of some tests in the sanitizer build.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be listed leaves ec set and yields no names; sorting makes the result
  // independent of directory order.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<uid_t> owner_of(const std::filesystem::path& path) {
  struct stat info {};
  // lstat examines a symbolic link itself rather than its target; nullopt when nothing can be
  // examined at path.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

std::string read_from_start(int fd) {
  std::string out;
  // Rewinds to offset 0 first, so earlier reads or writes through the descriptor don't shorten the
  // result; chunks are appended in order, and a failed seek or read throws.
  if (::lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("lseek failed");
  auto read = stream_opened(fd, [&](std::string_view chunk) { out.append(chunk); });
  if (!read) throw std::runtime_error("read failed");
  return out;
}

NamedPipe::NamedPipe(std::filesystem::path path, std::chrono::milliseconds patience)
    : path_(std::move(path)) {
  // Mode 0600 lets only the owner open the FIFO.
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  guard_ = std::thread([this, patience] {
    std::unique_lock lock(mutex_);
    // With a predicate, wait_for returns true when ending_ was set, and then nothing is opened;
    // mutex_ is held again once it returns.
    if (cv_.wait_for(lock, patience, [this] { return ending_; })) return;
    // Succeeds only while a reader waits in its open.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // The open met a waiting reader; closing at once hands that reader end-of-file. O_NONBLOCK
      // makes the open fail instead of blocking when no reader waits.
      released_ = true;
      ::close(fd);
    }
  });
}

NamedPipe::~NamedPipe() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the guard cannot miss the notify between its check and its wait. The
    // join keeps the guard from touching members after they are destroyed. The FIFO itself is left
    // in place.
    ending_ = true;
  }
  cv_.notify_all();
  guard_.join();
}

bool NamedPipe::released_a_reader() {
  // Locked because the guard thread writes released_.
  std::lock_guard lock(mutex_);
  return released_;
}

}  // namespace pellcove::test
