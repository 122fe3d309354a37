// Picks up what the virtual printer writes into its port file: once the
// file's size has stayed the same for 2 seconds it is copied into a new file
// in the "printed" folder of the application directory and announced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/state.hpp"

namespace pellcove {

class AppHandle;
class Clock;
class Notifier;

// How copying a claimed entry out of the print folder ended.
enum class CopyOutcome {
  copied,
  // Never a document of ours: not a regular file this user may open, not a
  // PDF, or sparse. It is set aside, never copied.
  refused,
  // Something went wrong on the way (a full disk, say): tried again later.
  failed,
};

// The file operations of a take-over, behind a seam so that every failure
// path can be exercised. The print folder is open to every local user, so
// the document is first claimed under a name of this intake's own; what the
// user keeps is always a new file of the user's own, never the shared one.
class IntakeFiles {
 public:
  virtual ~IntakeFiles() = default;
  // The size of whatever has that name, not following a link; nothing when
  // nothing has it or its metadata cannot be read.
  virtual std::optional<std::uint64_t> size(const std::filesystem::path& entry) = 0;
  virtual bool create_folders(const std::filesystem::path& folder) = 0;
  // True when anything, even a dangling link, has that name.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Renames whatever has the name `port` to a new name beside it that no
  // other intake or job can have, and gives that name.
  virtual std::optional<std::filesystem::path> claim(const std::filesystem::path& port) = 0;
  // Copies the claimed entry, opened without following a link, into the new
  // file `to` that only this user may read, and flushes it to disk. Leaves
  // no file at `to` unless it answers `copied`.
  virtual CopyOutcome copy_out(const std::filesystem::path& claimed,
                               const std::filesystem::path& to) = 0;
  // Gives a claimed entry its old name again, unless something has it now.
  virtual bool give_back(const std::filesystem::path& claimed,
                         const std::filesystem::path& port) = 0;
  // Moves a refused entry, unopened, to the print folder's set-aside name.
  virtual void set_aside(const std::filesystem::path& claimed) = 0;
  virtual bool remove(const std::filesystem::path& file) = 0;
};

// Where refused entries end up, in the print folder. Each one replaces the
// one before when it can, so they do not pile up.
inline constexpr std::string_view kSetAsideName = ".pellcove-set-aside";

std::unique_ptr<IntakeFiles> make_disk_intake_files();

// What the intake remembers of the port file between looks.
struct PortObservation {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point first_seen;
};

inline constexpr std::chrono::seconds kPrintSettleTime{2};

// The id of a document taken over at `time`: "%Y-%m-%d_%H-%M-%S" in the
// machine's time zone.
std::string printed_id_at(std::chrono::system_clock::time_point time);

class PrintedIntake {
 public:
  PrintedIntake(std::filesystem::path app_dir, const Clock& clock, IntakeFiles& files);

  // One look at `port_file`. Gives the id of the document it took over, if it
  // took one.
  std::optional<std::string> look(const std::filesystem::path& port_file);

  const std::optional<PortObservation>& observation() const { return observation_; }

 private:
  bool settled(std::uint64_t size, std::chrono::system_clock::time_point now);
  void forget();
  std::optional<std::string> free_id(const std::filesystem::path& folder, const std::string& id);

  std::filesystem::path app_dir_;
  const Clock& clock_;
  IntakeFiles& files_;
  std::optional<PortObservation> observation_;
  // A document claimed at an earlier look whose take-over failed and that
  // could not be given back: taken first at the next look.
  std::optional<std::filesystem::path> held_;
};

// Announces the document `id` when the "printed" folder lists it: the
// notification (French exactly when the language setting is "fr"), then the
// "pellcove://printed" event, then the main window brought forward.
void announce_printed(const std::filesystem::path& app_dir, const std::string& id,
                      Locked<Config>& config, Notifier& notifier, AppHandle& app);

// The intake on a thread of its own, looking once a second until `stop` is
// requested (spawn_printed_intake never asks it to).
std::jthread start_printed_intake(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                  std::shared_ptr<Notifier> notifier);

// The intake on a thread of its own, until the process ends.
void spawn_printed_intake(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                          std::shared_ptr<Notifier> notifier);

}  // namespace pellcove
