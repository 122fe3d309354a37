#include "printed/intake.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/fd.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/thread_name.hpp"
#include "platform/app_handle.hpp"
#include "platform/clock.hpp"
#include "platform/notifier.hpp"
#include "printed/names.hpp"
#include "printer/account_folder.hpp"
#include "printer/printer.hpp"

namespace pellcove {
namespace {

// A waiting document is never replaced; when the time-made name is taken
// (the clock went back) the id gets "_2", "_3", ... up to this.
constexpr int kLastSuffix = 99;

// A file made mostly of holes claims far more bytes than it holds: it costs
// whoever made it nothing, and its copy would cost this user all of it. The
// holes are asked of the file itself: the blocks a file system reports say
// nothing of them where it compresses (a dense PDF of few blocks). A
// document our backend writes has none, except where a file system turns
// runs of zeros into holes, which stay a small part of it.
constexpr std::uint64_t kMostlyHoles = 8;  // holes beyond 7/8 of the size
constexpr int kMostHoles = 4096;           // more, and it was never written in one go
bool mostly_holes(int fd, std::uint64_t size) {
  std::uint64_t holes = 0;
  off_t at = 0;
  for (int count = 0; static_cast<std::uint64_t>(at) < size; ++count) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    // Where the file system cannot tell, or no hole lies before the end.
    if (hole < 0 || static_cast<std::uint64_t>(hole) >= size) break;
    if (count == kMostHoles) return true;
    const off_t data = ::lseek(fd, hole, SEEK_DATA);
    const std::uint64_t end =
        data < 0 ? size : std::min<std::uint64_t>(static_cast<std::uint64_t>(data), size);
    holes += end - static_cast<std::uint64_t>(hole);
    at = static_cast<off_t>(end);
  }
  return holes > size - size / kMostlyHoles;
}

// Opening fails like this for what is not ours to take: another user's
// file, a link, something gone. Anything else may pass.
bool refusal(int error) {
  return error == EACCES || error == EPERM || error == ELOOP || error == ENOENT;
}

constexpr std::uint64_t kCopyChunk = 8u << 20;

// Copies the first `size` bytes: no more than was checked, however the
// shared file grows meanwhile.
bool copy_bytes(int from, int to, std::uint64_t size, const std::function<void()>& chunk_done) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const auto left = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - static_cast<std::uint64_t>(offset), kCopyChunk));
    const ssize_t sent = ::sendfile(to, from, &offset, left);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return false;
    if (sent == 0) break;  // cut short meanwhile: what is there is the document
    chunk_done();
  }
  return true;
}

std::optional<ClaimRecord> parse_claim_record(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto claimed = json.find("claimed");
  const auto id = json.find("id");
  const auto device = json.find("device");
  const auto inode = json.find("inode");
  if (claimed == json.end() || id == json.end() || device == json.end() || inode == json.end() ||
      !claimed->is_string() || !id->is_string() || !device->is_number_unsigned() ||
      !inode->is_number_unsigned()) {
    return std::nullopt;
  }
  ClaimRecord claim{claimed->get<std::string>(), id->get<std::string>(),
                    {device->get<std::uint64_t>(), inode->get<std::uint64_t>()}};
  // Records of earlier versions name no waiting name: theirs was the port file's.
  if (const auto from = json.find("from"); from != json.end()) {
    if (!from->is_string()) return std::nullopt;
    claim.from = from->get<std::string>();
  }
  // Only ever names of ours in the folder taken from, and a document's id.
  const std::string_view name = claim.claimed;
  if (!name.starts_with(kClaimPrefix) || name.size() == kClaimPrefix.size() ||
      name.substr(kClaimPrefix.size()).find_first_not_of("0123456789abcdef") != std::string_view::npos ||
      !is_printed_id(claim.id) || !print_order_of(claim.from)) {
    return std::nullopt;
  }
  return claim;
}

std::string serialize_claim_record(const ClaimRecord& claim) {
  nlohmann::ordered_json json;
  json["claimed"] = claim.claimed;
  json["id"] = claim.id;
  json["device"] = claim.identity.device;
  json["inode"] = claim.identity.inode;
  json["from"] = claim.from;
  return json.dump();
}

class DiskIntakeFiles final : public IntakeFiles {
 public:
  explicit DiskIntakeFiles(std::function<void(TakeOverStep)> reached) : reached_(std::move(reached)) {}
  std::optional<std::uint64_t> size(const std::filesystem::path& entry) override {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  std::vector<std::string> waiting(const std::filesystem::path& folder) override {
    const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {};
    auto names = entry_names(fd.get());
    if (!names) return {};
    return in_print_order(std::move(*names));
  }
  std::optional<FileIdentity> identity(const std::filesystem::path& entry) override {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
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
  std::optional<ClaimRecord> remembered(const std::filesystem::path& record) override {
    const Fd file(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > sizeof buffer) return std::nullopt;  // never one of ours
    }
    return parse_claim_record(text);
  }
  bool remember(const std::filesystem::path& record, const ClaimRecord& claim) override {
    if (!write_file_atomic(record, serialize_claim_record(claim))) return false;
    reach(TakeOverStep::remembered);
    return true;
  }
  bool forget(const std::filesystem::path& record) override {
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) return false;
    (void)sync_folder(record.parent_path());
    reach(TakeOverStep::forgotten);
    return true;
  }
  bool claim(const std::filesystem::path& port, const std::filesystem::path& claimed) override {
    if (!rename_no_replace(port, claimed)) return false;
    reach(TakeOverStep::claimed);
    return true;
  }
  CopyOutcome copy_out(const std::filesystem::path& claimed, const std::filesystem::path& to,
                       bool owned_only) override {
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
    // Another account's file in this account's folder was put there before
    // the folder was closed (a hard link, say, in the shared layout of
    // earlier versions): never this account's printed document.
    if (owned_only && st.st_uid != ::geteuid()) return CopyOutcome::refused;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (mostly_holes(in.get(), size)) return CopyOutcome::refused;
    const auto pdf = begins_as_pdf(in.get());
    if (!pdf) return CopyOutcome::failed;
    if (!*pdf) return CopyOutcome::refused;

    // Until it is whole the copy has a name that nothing lists, so a copy cut
    // short never passes for a waiting document. This is the user's own
    // folder: what has that name is what an earlier run of the intake left.
    const auto partial = partial_copy_path(to);
    ::unlink(partial.c_str());
    Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return CopyOutcome::failed;
    bool done = copy_bytes(in.get(), out.get(), size, [&] { reach(TakeOverStep::copying); }) &&
                ::fsync(out.get()) == 0;
    done = out.close() && done;
    if (done) reach(TakeOverStep::copied);
    done = done && rename_no_replace(partial, to).ok();
    if (!done) {
      ::unlink(partial.c_str());
      return CopyOutcome::failed;
    }
    (void)sync_folder(to.parent_path());
    reach(TakeOverStep::named);
    return CopyOutcome::copied;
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
  bool remove(const std::filesystem::path& file) override {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return false;
    // Gone for good before the record that names it goes.
    (void)sync_folder(file.parent_path());
    reach(TakeOverStep::removed);
    return true;
  }

 private:
  void reach(TakeOverStep step) const {
    if (reached_) reached_(step);
  }
  std::function<void(TakeOverStep)> reached_;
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
      // Only this account's own folder, or earlier versions' shared one
      // until the printer is added again; never another account's. The
      // documents waiting there are taken one after the other.
      while (!stop.stop_requested()) {
        const auto id = intake.look(own_account_port());
        if (!id) break;
        announce_printed(state->app_dir, *id, *state->config, *notifier, *app);
      }
    } catch (...) {
      // Nothing stops the intake; the next look tries again.
    }
  }
}

}  // namespace

std::unique_ptr<IntakeFiles> make_disk_intake_files(std::function<void(TakeOverStep)> reached) {
  return std::make_unique<DiskIntakeFiles>(std::move(reached));
}

std::filesystem::path partial_copy_path(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".part");
}

std::string printed_id_at(std::chrono::system_clock::time_point time) {
  return format_local_time(time, "%Y-%m-%d_%H-%M-%S");
}

PrintedIntake::PrintedIntake(std::filesystem::path app_dir, const Clock& clock, IntakeFiles& files)
    : app_dir_(std::move(app_dir)), clock_(clock), files_(files) {}

std::filesystem::path PrintedIntake::folder() const { return app_dir_ / kPrintedFolderName; }
std::filesystem::path PrintedIntake::record() const { return folder() / kClaimRecordName; }

std::optional<std::string> PrintedIntake::look(const AccountPort& port) {
  if (port.kind != AccountPort::Kind::own && port.kind != AccountPort::Kind::shared) {
    return std::nullopt;
  }
  const auto& from = port.folder;
  // In the account's own folder only the account's own documents; earlier
  // versions' backends left the shared one's as CUPS's user.
  const bool owned_only = port.kind == AccountPort::Kind::own;
  if (may_hold_claim_) {
    const auto claim = files_.remembered(record());
    may_hold_claim_ = claim.has_value();
    const auto finished = claim ? finish(*claim, from, owned_only) : Finish::none;
    if (finished == Finish::taken) {
      observations_.erase(claim->from);
      return claim->id;
    }
    if (finished == Finish::look_ends) return std::nullopt;
  }
  const auto names = owned_only ? files_.waiting(from)
                                : std::vector<std::string>{std::string(kPortFileName)};
  if (!first_settled(from, names, clock_.boot_now())) return std::nullopt;
  const std::string& name = names.front();
  const auto waiting = from / name;
  // A failed take-over keeps the observation, so the next look tries again at once.
  if (!files_.create_folders(folder())) return std::nullopt;
  const auto id = free_id(folder(), printed_id_at(clock_.now()));
  if (!id) return std::nullopt;
  const auto identity = files_.identity(waiting);
  if (!identity) return std::nullopt;
  // On record before it is made, so that no claim is ever left behind.
  // Claimed first: no other intake, and no later job under that name, can
  // be taken or removed by this take-over.
  ClaimRecord claim{std::string(kClaimPrefix) + random_hex(16), *id, *identity, name};
  may_hold_claim_ = true;
  if (!files_.remember(record(), claim)) return std::nullopt;
  const auto claimed = from / claim.claimed;
  if (!files_.claim(waiting, claimed)) {
    files_.forget(record());
    return std::nullopt;
  }
  // The name changed hands between the look and the claim: what is taken is
  // what was claimed.
  if (const auto now = files_.identity(claimed); now && *now != claim.identity) {
    claim.identity = *now;
    if (!files_.remember(record(), claim)) {
      give_back(claimed, waiting);
      return std::nullopt;
    }
  }
  if (finish(claim, from, owned_only) != Finish::taken) return std::nullopt;
  observations_.erase(name);
  return claim.id;
}

PrintedIntake::Finish PrintedIntake::finish(const ClaimRecord& claim,
                                            const std::filesystem::path& from, bool owned_only) {
  const auto claimed = from / claim.claimed;
  const auto waiting = from / claim.from;
  const auto target = folder() / (claim.id + ".pdf");
  const auto found = files_.identity(claimed);
  if (!found || *found != claim.identity) {
    // Nothing of ours is left to finish: the take-over was cut short before
    // the claim or after its end, or the claimed name now holds what somebody
    // else put there, which is not touched.
    files_.remove(partial_copy_path(target));
    files_.forget(record());
    return Finish::none;
  }
  // A copy under the document's name is always whole: only the claimed
  // entry's removal may be left to do.
  if (!files_.exists(target)) {
    const auto outcome = files_.copy_out(claimed, target, owned_only);
    if (outcome == CopyOutcome::refused) {
      files_.set_aside(claimed);
      files_.forget(record());
      observations_.erase(claim.from);
      return Finish::look_ends;
    }
    if (outcome == CopyOutcome::failed) {
      give_back(claimed, waiting);
      return Finish::look_ends;
    }
  }
  if (files_.remove(claimed)) {
    files_.forget(record());
    return Finish::taken;
  }
  // Two copies must never be kept: the user's goes, the claimed one stays.
  files_.remove(target);
  give_back(claimed, waiting);
  return Finish::look_ends;
}

// Until it is back under its waiting name, the claim stays on record and is
// finished first at the next look, or at the next start.
void PrintedIntake::give_back(const std::filesystem::path& claimed,
                              const std::filesystem::path& to) {
  if (files_.give_back(claimed, to)) files_.forget(record());
}

bool PrintedIntake::first_settled(const std::filesystem::path& folder,
                                  const std::vector<std::string>& names,
                                  BootClock::time_point now) {
  std::map<std::string, PortObservation> seen;
  for (const auto& name : names) {
    const auto size = files_.size(folder / name);
    if (!size) continue;
    // A document gone from its name and back is another one, which waits
    // its own settle even at the same size.
    const auto before = observations_.find(name);
    if (before != observations_.end() && before->second.size == *size) {
      seen.emplace(name, before->second);
    } else {
      seen.emplace(name, PortObservation{*size, now});
    }
  }
  observations_ = std::move(seen);
  if (names.empty()) return false;
  const auto first = observations_.find(names.front());
  return first != observations_.end() && now - first->second.first_seen >= kPrintSettleTime;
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
