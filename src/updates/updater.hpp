// The updater service: reads the release manifest, downloads a newer package,
// checks its signature, installs it into the per-user versions tree and
// restarts into it. The update task reaches it only through `Updater`, so the
// task is tested with a double.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/http_transport.hpp"
#include "updates/versions.hpp"

namespace pellcove {

// A newer release offered by the manifest for this platform.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;  // the whole minisign signature file
};

class Updater {
 public:
  virtual ~Updater() = default;
  // An offer only when the manifest announces a version newer than the
  // running one; nothing otherwise. An error when this program does not run
  // from the versions tree: it is updated by other means.
  virtual Result<std::optional<UpdateOffer>> check() = 0;
  // Fetches the package into memory, verifies its signature and prepares it,
  // so that everything that can refuse a package has done so before the user
  // is told of an update.
  virtual Result<std::string> download(const UpdateOffer& offer) = 0;
  // Checks the signature again and puts the prepared version in place.
  // Returns once it is there; the running process goes on.
  virtual Result<void> install(const UpdateOffer& offer, const std::string& package) = 0;
  // Replaces this process with the installed version. Returns only when that
  // cannot be done.
  virtual Result<void> restart() = 0;
};

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // An updater that reads the release manifest at `manifest_url`.
  virtual Result<std::unique_ptr<Updater>> updater_for(const std::string& manifest_url) = 0;
};

// Refuse packages larger than this: the package is held in memory.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// The restart seam: replaces the process image with `program` run with
// `arguments` (argv[0] first). Returns only when that fails.
using ExecProgram =
    std::function<Result<void>(const std::filesystem::path& program, const std::vector<std::string>& arguments)>;

// execv(2): the instance lock and the other descriptors are close-on-exec, so
// the new program finds the lock free; when exec fails, the lock is still held.
Result<void> exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

struct UpdaterSettings {
  // The 152-character base64 text of the minisign public key.
  std::string public_key;
  // The running version ("0.3.0").
  std::string running_version;
  std::string platform;
  // $XDG_DATA_HOME (else ~/.local/share): the versions tree
  // (pellcove-desktop/versions, a folder per version and the link `current`
  // to the one in use) and the menu entry and icons the installer put there.
  std::filesystem::path data_home;
  // The running program's file (/proc/self/exe). Only a program inside the
  // versions tree installs updates.
  std::filesystem::path running_program;
  // The process's arguments after argv[0], handed to the new version.
  std::vector<std::string> arguments;
  std::shared_ptr<HttpTransport> transport;
  ExecProgram exec = exec_program;
  // How the new version's files are flushed before `current` moves to it.
  SyncEntry sync = sync_entry;
};

// The updater service over the real transport, the versions tree and exec;
// an error when the public key cannot be read.
Result<std::shared_ptr<UpdaterService>> make_updater_service(UpdaterSettings settings);

// The updater service when the build carries a key (`public_key` not blank);
// nothing otherwise, and nothing for a key that cannot be read.
std::shared_ptr<UpdaterService> updater_plugin(UpdaterSettings settings);

}  // namespace pellcove
