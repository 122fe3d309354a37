// Picks up what the virtual printer leaves for this account: each waiting
// document, in the order it was printed, once its size has stayed the same
// for 2 seconds, is copied into a new file in the "printed" folder of the
// application directory and announced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/boot_clock.hpp"
#include "core/regular_file.hpp"
#include "core/state.hpp"
#include "printer/account_folder.hpp"
#include "printer/printer.hpp"

namespace pellcove {

class AppHandle;
class Clock;
class Notifier;

// How copying a claimed entry out of the print folder ended.
enum class CopyOutcome {
  copied,
  // Never a document of ours: not a regular file this user may open (or, in
  // the account's own folder, owns), not a PDF, or sparse. It is set aside,
  // never copied.
  refused,
  // Something went wrong on the way (a full disk, say): tried again later.
  failed,
};

// A claim in the print folder that is not finished yet. It is on record in
// the user's own folder before the claim is made, and until the claimed
// document is either whole in "printed" and gone from the print folder, or
// back under the port name: a take-over cut short (the process killed, or
// quit while a failed take-over still held the document) is finished or
// undone by the next start.
struct ClaimRecord {
  std::string claimed;    // the claimed entry's name in the folder taken from
  std::string id;         // the id the document gets in "printed"
  FileIdentity identity;  // the file that was claimed
  // The name it waited under, which it gets back when the take-over is
  // undone (the port file's name in records of earlier versions).
  std::string from = std::string(kPortFileName);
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
  // The names of the documents waiting in `folder`, in print order
  // (in_print_order); none when it cannot be listed.
  virtual std::vector<std::string> waiting(const std::filesystem::path& folder) = 0;
  // The identity of whatever has that name, not following a link.
  virtual std::optional<FileIdentity> identity(const std::filesystem::path& entry) = 0;
  virtual bool create_folders(const std::filesystem::path& folder) = 0;
  // True when anything, even a dangling link, has that name.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // The claim on record in the file `record`; nothing when there is none.
  virtual std::optional<ClaimRecord> remembered(const std::filesystem::path& record) = 0;
  // Puts the claim on record, flushed to disk, in place of the one before.
  virtual bool remember(const std::filesystem::path& record, const ClaimRecord& claim) = 0;
  // Takes the record away; true when there is none left.
  virtual bool forget(const std::filesystem::path& record) = 0;
  // Renames whatever has the name `port` to `claimed`, beside it, unless
  // something has that name.
  virtual bool claim(const std::filesystem::path& port, const std::filesystem::path& claimed) = 0;
  // Copies the claimed entry, opened without following a link, into a new
  // file that only this user may read: written and flushed under a name that
  // nothing lists (partial_copy_path, replacing what an earlier run left
  // there), then given the name `to` in one step, never over another file.
  // With `owned_only`, a file another user id owns is refused. Leaves
  // nothing at either name unless it answers `copied`.
  virtual CopyOutcome copy_out(const std::filesystem::path& claimed,
                               const std::filesystem::path& to, bool owned_only) = 0;
  // Gives a claimed entry its old name again, unless something has it now.
  virtual bool give_back(const std::filesystem::path& claimed,
                         const std::filesystem::path& port) = 0;
  // Moves a refused entry, unopened, to the set-aside name beside it.
  virtual void set_aside(const std::filesystem::path& claimed) = 0;
  // Removes the entry, never what a link points to; one already gone counts
  // as removed.
  virtual bool remove(const std::filesystem::path& file) = 0;
};

// Where a take-over keeps its record, in the "printed" folder; nothing lists it.
inline constexpr std::string_view kClaimRecordName = ".take-over.json";
// Every claimed name begins so, followed by random hex digits.
inline constexpr std::string_view kClaimPrefix = ".pellcove-claim-";

// The name a copy to `target` is written under until it is whole.
std::filesystem::path partial_copy_path(const std::filesystem::path& target);

// Where refused entries end up, in the folder taken from. Each one replaces
// the one before when it can, so they do not pile up.
inline constexpr std::string_view kSetAsideName = ".pellcove-set-aside";

// The points a take-over on disk passes, in order; a test can stop the
// process at any of them to see what the next start makes of it.
enum class TakeOverStep {
  remembered,  // the claim about to be made is on record in the user's folder
  claimed,     // the document has the claimed name in the folder taken from
  copying,     // part of the copy is written (reached once per chunk)
  copied,      // the copy is whole and flushed, under a name nothing lists
  named,       // the copy has its final name in "printed"
  removed,     // the claimed document is gone from the folder taken from
  forgotten,   // the record of the claim is gone
};

std::unique_ptr<IntakeFiles> make_disk_intake_files(
    std::function<void(TakeOverStep)> reached = nullptr);

// What the intake remembers of a waiting document between looks.
struct PortObservation {
  std::uint64_t size = 0;
  // On the boot-time clock: the settle lasts its 2 seconds whatever the
  // system time does meanwhile.
  BootClock::time_point first_seen;
};

inline constexpr std::chrono::seconds kPrintSettleTime{2};

// The id of a document taken over at `time`: "%Y-%m-%d_%H-%M-%S" in the
// machine's time zone.
std::string printed_id_at(std::chrono::system_clock::time_point time);

class PrintedIntake {
 public:
  PrintedIntake(std::filesystem::path app_dir, const Clock& clock, IntakeFiles& files);

  // One look at `port`: in the account's own folder (`own`) the first of the
  // documents waiting there in print order, taken only when the account
  // owns it; in earlier versions' shared folder (`shared`) the port file at
  // its top alone. A claim still on record (from a take-over cut short, or
  // one that failed and could not give the document back) is finished
  // first, before anything new is taken. Gives the id of the document it
  // took over, if it took one; the next look may take the next one at once.
  std::optional<std::string> look(const AccountPort& port);

  // What is remembered of each waiting document, by name.
  const std::map<std::string, PortObservation>& observations() const { return observations_; }

 private:
  enum class Finish { taken, none, look_ends };
  Finish finish(const ClaimRecord& claim, const std::filesystem::path& folder, bool owned_only);
  void give_back(const std::filesystem::path& claimed, const std::filesystem::path& to);
  // Remembers the size of each waiting document; true when the first one's
  // has stayed the same for the settle time.
  bool first_settled(const std::filesystem::path& folder, const std::vector<std::string>& names,
                     BootClock::time_point now);
  std::optional<std::string> free_id(const std::filesystem::path& folder, const std::string& id);
  std::filesystem::path folder() const;
  std::filesystem::path record() const;

  std::filesystem::path app_dir_;
  const Clock& clock_;
  IntakeFiles& files_;
  std::map<std::string, PortObservation> observations_;
  // Whether a claim may be on record: so at the start (a take-over cut short
  // by the last run), and from each claim on. Otherwise only this intake
  // writes the record, and a look costs no more than listing the folder and
  // the waiting documents' metadata.
  bool may_hold_claim_ = true;
};

// Announces the document `id` when the "printed" folder lists it: the
// notification (French exactly when the language setting is "fr"), then the
// "pellcove://printed" event, then the main window brought forward.
void announce_printed(const std::filesystem::path& app_dir, const std::string& id,
                      Locked<Config>& config, Notifier& notifier, AppHandle& app);

// The intake on a thread of its own, looking once a second, and again at
// once after each document it took, until `stop` is requested
// (spawn_printed_intake never asks it to).
std::jthread start_printed_intake(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                  std::shared_ptr<Notifier> notifier);

// The intake on a thread of its own, until the process ends.
void spawn_printed_intake(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                          std::shared_ptr<Notifier> notifier);

}  // namespace pellcove
