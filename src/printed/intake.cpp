#include "printed/intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/fd.hpp"
#include "core/settings.hpp"
#include "platform/app_handle.hpp"
#include "platform/clock.hpp"
#include "platform/notifier.hpp"
#include "printer/printer.hpp"

namespace pellcove {
namespace {

// A waiting document is never replaced; when the time-made name is taken
// (the clock went back) the id gets "_2", "_3", ... up to this.
constexpr int kLastSuffix = 99;

// The port file as it was checked: open, and known to be a regular file.
struct CheckedPort {
  Fd fd;
  struct stat st {};
  bool same_file(const struct stat& other) const {
    return other.st_dev == st.st_dev && other.st_ino == st.st_ino;
  }
};

// The print folder is open to every local user: whatever another account
// planted there (a link to one of this user's files, a folder, a pipe) is
// never taken. The open neither follows a link nor waits on a pipe.
bool check_port(const std::filesystem::path& file, CheckedPort& port) {
  port.fd = Fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return port.fd && ::fstat(port.fd.get(), &port.st) == 0 && S_ISREG(port.st.st_mode);
}

class DiskIntakeFiles final : public IntakeFiles {
 public:
  std::optional<std::uint64_t> size(const std::filesystem::path& file) override {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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
  bool rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    CheckedPort port;
    if (!check_port(from, port)) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    struct stat moved {};
    if (::lstat(to.c_str(), &moved) == 0 && port.same_file(moved)) return true;
    // Swapped after the check: what was moved is not the checked file.
    if (!rename_no_replace(to, from) && ::unlink(to.c_str()) != 0) {
      (void)::rmdir(to.c_str());
    }
    return false;
  }
  bool copy(const std::filesystem::path& from, const std::filesystem::path& to) override {
    CheckedPort port;
    if (!check_port(from, port)) return false;
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return false;
    const bool copied = copy_all(port.fd.get(), out.get()).ok();
    return out.close() && copied;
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
  const auto size = files_.size(port_file);
  if (!size) return std::nullopt;
  if (!settled(*size, clock_.now())) return std::nullopt;
  auto id = take_over(port_file);
  // A failed take-over keeps the observation, so the next look tries again at once.
  if (id) observation_.reset();
  return id;
}

bool PrintedIntake::settled(std::uint64_t size, std::chrono::system_clock::time_point now) {
  if (observation_ && observation_->size == size) {
    // A clock set back makes the file wait until first_seen + 2 s comes round again.
    return now >= observation_->first_seen && now - observation_->first_seen >= kPrintSettleTime;
  }
  observation_ = PortObservation{size, now};
  return false;
}

std::optional<std::string> PrintedIntake::take_over(const std::filesystem::path& port_file) {
  const auto folder = app_dir_ / kPrintedFolderName;
  if (!files_.create_folders(folder)) return std::nullopt;
  auto id = free_id(folder, printed_id_at(clock_.now()));
  if (!id) return std::nullopt;
  const auto target = folder / (*id + ".pdf");
  if (files_.rename(port_file, target)) return id;
  // The spooler may still hold the file: copy it, and keep the copy only if
  // the original can be deleted. A half-written copy is removed too, so that
  // it is never listed as a document.
  if (!files_.copy(port_file, target)) {
    files_.remove(target);
    return std::nullopt;
  }
  if (files_.remove(port_file)) return id;
  files_.remove(target);
  return std::nullopt;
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
    printed_intake_loop(stop, state, app, notifier);
  });
}

void spawn_printed_intake(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                          std::shared_ptr<Notifier> notifier) {
  start_printed_intake(std::move(state), std::move(app), std::move(notifier)).detach();
}

}  // namespace pellcove
