// Picks up what the virtual printer writes into its port file: once the
// file's size has stayed the same for 2 seconds it is moved into the
// "printed" folder of the application directory and announced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/state.hpp"

namespace pellcove {

class AppHandle;
class Clock;
class Notifier;

// The file operations of a take-over, behind a seam so that every failure
// path can be exercised.
class IntakeFiles {
 public:
  virtual ~IntakeFiles() = default;
  // The size of a regular file that is not a link; nothing for anything
  // else, or when its metadata cannot be read.
  virtual std::optional<std::uint64_t> size(const std::filesystem::path& file) = 0;
  virtual bool create_folders(const std::filesystem::path& folder) = 0;
  // True when anything, even a dangling link, has that name.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Both move or copy `from` only when, opened without following a link, it
  // is a regular file, and only that very file.
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual bool copy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual bool remove(const std::filesystem::path& file) = 0;
};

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
  std::optional<std::string> take_over(const std::filesystem::path& port_file);
  std::optional<std::string> free_id(const std::filesystem::path& folder, const std::string& id);

  std::filesystem::path app_dir_;
  const Clock& clock_;
  IntakeFiles& files_;
  std::optional<PortObservation> observation_;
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
