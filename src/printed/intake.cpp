#include "printed/intake.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "core/fd.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/thread_name.hpp"
#include "platform/app_handle.hpp"
#include "platform/clock.hpp"
#include "platform/notifier.hpp"
#include "printer/printer.hpp"

namespace pellcove {
namespace {

// A waiting document is never replaced; when the time-made name is taken
// (the clock went back) the id gets "_2", "_3", ... up to this.
constexpr int kLastSuffix = 99;

// Every job of our queue is a PDF.
constexpr std::string_view kPdfMagic = "%PDF-";

// A file that claims far more bytes than it has blocks costs whoever made it
// nothing, and its copy would cost this user all of it. Small files are
// spared: some file systems keep them inside the inode, without blocks.
constexpr std::uint64_t kSparseFloor = 1 << 20;
bool is_sparse(const struct stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  return size > kSparseFloor && allocated < size / 8;
}

// Opening fails like this for what is not ours to take: another user's
// file, a link, something gone. Anything else may pass.
bool refusal(int error) {
  return error == EACCES || error == EPERM || error == ELOOP || error == ENOENT;
}

// Copies the first `size` bytes: no more than was checked, however the
// shared file grows meanwhile.
bool copy_bytes(int from, int to, std::uint64_t size) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const auto left = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - static_cast<std::uint64_t>(offset), 1u << 30));
    const ssize_t sent = ::sendfile(to, from, &offset, left);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return false;
    if (sent == 0) break;  // cut short meanwhile: what is there is the document
  }
  return true;
}

class DiskIntakeFiles final : public IntakeFiles {
 public:
  std::optional<std::uint64_t> size(const std::filesystem::path& entry) override {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  bool create_folders(const std::filesystem::path& folder) override {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return !ec;
  }
  bool exists(const std::filesystem::path& path) override {
    std::error_code ec;
    // A name we cannot look at counts as taken.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  }
  std::optional<std::filesystem::path> claim(const std::filesystem::path& port) override {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto claimed = port.parent_path() / (".pellcove-claim-" + random_hex(16));
      const auto moved = rename_no_replace(port, claimed);
      if (moved) return claimed;
      if (moved.error() != EEXIST) return std::nullopt;
    }
    return std::nullopt;
  }
  CopyOutcome copy_out(const std::filesystem::path& claimed,
                       const std::filesystem::path& to) override {
    struct stat seen {};
    if (::lstat(claimed.c_str(), &seen) != 0) {
      return refusal(errno) ? CopyOutcome::refused : CopyOutcome::failed;
    }
    // Neither a link nor a pipe nor a device is ever opened.
    if (!S_ISREG(seen.st_mode)) return CopyOutcome::refused;
    const Fd in(::open(claimed.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return refusal(errno) ? CopyOutcome::refused : CopyOutcome::failed;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return CopyOutcome::failed;
    // Swapped between the look and the open: not what was checked.
    if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
      return CopyOutcome::refused;
    }
    if (is_sparse(st)) return CopyOutcome::refused;
    char head[kPdfMagic.size()];
    const ssize_t got = ::pread(in.get(), head, sizeof head, 0);
    if (got < 0) return CopyOutcome::failed;
    if (std::string_view(head, static_cast<std::size_t>(got)) != kPdfMagic) {
      return CopyOutcome::refused;
    }

    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return CopyOutcome::failed;
    bool done = copy_bytes(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size)) &&
                ::fsync(out.get()) == 0;
    done = out.close() && done;
    done = done && sync_folder(to.parent_path()).ok();
    if (done) return CopyOutcome::copied;
    ::unlink(to.c_str());
    return CopyOutcome::failed;
  }
  bool give_back(const std::filesystem::path& claimed, const std::filesystem::path& port) override {
    return rename_no_replace(claimed, port).ok();
  }
  void set_aside(const std::filesystem::path& claimed) override {
    // A rename never follows or opens what it moves. When the one before
    // cannot be replaced (a folder, say), the entry keeps its claimed name:
    // out of the way all the same.
    const auto aside = claimed.parent_path() / std::string(kSetAsideName);
    (void)::rename(claimed.c_str(), aside.c_str());
  }
  // A file that is already gone counts as removed.
  bool remove(const std::filesystem::path& file) override {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return !ec;
  }
};

struct Announcement {
  const char* title;
  const char* body;
};
constexpr Announcement kEnglish{"Printed document received", "Choose the client to send it to."};
constexpr Announcement kFrench{"Document imprimé reçu", "Choisissez le client à qui l\u2019envoyer."};

void printed_intake_loop(const std::stop_token& stop, const std::shared_ptr<AppState>& state,
                         const std::shared_ptr<AppHandle>& app,
                         const std::shared_ptr<Notifier>& notifier) {
  const SystemClock clock;
  const auto files = make_disk_intake_files();
  PrintedIntake intake(state->app_dir, clock, *files);
  std::mutex mutex;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex);
      pause.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
    if (stop.stop_requested()) return;
    try {
      if (auto id = intake.look(port_file_path())) {
        announce_printed(state->app_dir, *id, *state->config, *notifier, *app);
      }
    } catch (...) {
      // Nothing stops the intake; the next look tries again.
    }
  }
}

}  // namespace

std::unique_ptr<IntakeFiles> make_disk_intake_files() { return std::make_unique<DiskIntakeFiles>(); }

std::string printed_id_at(std::chrono::system_clock::time_point time) {
  return format_local_time(time, "%Y-%m-%d_%H-%M-%S");
}

PrintedIntake::PrintedIntake(std::filesystem::path app_dir, const Clock& clock, IntakeFiles& files)
    : app_dir_(std::move(app_dir)), clock_(clock), files_(files) {}

std::optional<std::string> PrintedIntake::look(const std::filesystem::path& port_file) {
  if (!held_) {
    const auto size = files_.size(port_file);
    if (!size) return std::nullopt;
    if (!settled(*size, clock_.now())) return std::nullopt;
  }
  // A failed take-over keeps the observation, so the next look tries again at once.
  const auto folder = app_dir_ / kPrintedFolderName;
  if (!files_.create_folders(folder)) return std::nullopt;
  auto id = free_id(folder, printed_id_at(clock_.now()));
  if (!id) return std::nullopt;
  // Claimed first: no other intake, and no later job under the port name,
  // can be taken or removed by this take-over.
  if (!held_) held_ = files_.claim(port_file);
  if (!held_) return std::nullopt;
  const auto target = folder / (*id + ".pdf");
  const auto outcome = files_.copy_out(*held_, target);
  if (outcome == CopyOutcome::refused) {
    files_.set_aside(*held_);
    forget();
    return std::nullopt;
  }
  if (outcome == CopyOutcome::copied) {
    if (files_.remove(*held_)) {
      forget();
      return id;
    }
    // Two copies must never be kept: the user's goes, the claimed one stays.
    files_.remove(target);
  }
  if (files_.give_back(*held_, port_file)) held_.reset();
  return std::nullopt;
}

void PrintedIntake::forget() {
  held_.reset();
  observation_.reset();
}

bool PrintedIntake::settled(std::uint64_t size, std::chrono::system_clock::time_point now) {
  if (observation_ && observation_->size == size) {
    // A clock set back makes the file wait until first_seen + 2 s comes round again.
    return now >= observation_->first_seen && now - observation_->first_seen >= kPrintSettleTime;
  }
  observation_ = PortObservation{size, now};
  return false;
}

std::optional<std::string> PrintedIntake::free_id(const std::filesystem::path& folder,
                                                  const std::string& id) {
  if (!files_.exists(folder / (id + ".pdf"))) return id;
  for (int suffix = 2; suffix <= kLastSuffix; ++suffix) {
    std::string candidate = id + "_" + std::to_string(suffix);
    if (!files_.exists(folder / (candidate + ".pdf"))) return candidate;
  }
  return std::nullopt;
}

void announce_printed(const std::filesystem::path& app_dir, const std::string& id,
                      Locked<Config>& config, Notifier& notifier, AppHandle& app) {
  const auto listing = list_printed(app_dir);
  const auto item = std::find_if(listing.begin(), listing.end(),
                                 [&](const PendingPrint& p) { return p.id == id; });
  if (item == listing.end()) return;
  const bool french = config.with([](const Config& c) { return c.language == "fr"; });
  const Announcement& text = french ? kFrench : kEnglish;
  try {
    notifier.notify(text.title, text.body);
  } catch (...) {
  }
  try {
    app.emit(kEventPrinted, serialize_printed_item(*item));
  } catch (...) {
  }
  app.show_main_window();
}

std::jthread start_printed_intake(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                  std::shared_ptr<Notifier> notifier) {
  return std::jthread([state = std::move(state), app = std::move(app),
                       notifier = std::move(notifier)](std::stop_token stop) {
    name_this_thread("print-intake");
    printed_intake_loop(stop, state, app, notifier);
  });
}

void spawn_printed_intake(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                          std::shared_ptr<Notifier> notifier) {
  start_printed_intake(std::move(state), std::move(app), std::move(notifier)).detach();
}

}  // namespace pellcove
