#include "updates/updater.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "updates/installer.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/package.hpp"
#include "updates/semver.hpp"
#include "updates/versions.hpp"

namespace pellcove {
namespace fs = std::filesystem;

namespace {

Result<std::string> fetch(HttpTransport& transport, const std::string& url, std::size_t limit) {
  // Update files come over https only, even from this machine: the
  // manifest's address and every package address it names.
  if (!url.starts_with("https://")) return fail("the update address is not https: " + url);
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.max_body_bytes = limit;
  auto result = transport.send(request);
  if (!result) return fail(result.error().message);
  auto& response = result.value();
  if (response.status < 200 || response.status > 299)
    return fail("the update host answered with status " + std::to_string(response.status));
  return std::move(response.body);
}

// Where the running program sits in the versions tree: the version folder it
// runs from and its path inside that folder (bin/pellcove-desktop).
struct Placement {
  fs::path root;
  std::string folder;
  fs::path inner;
};

Result<Placement> locate(const fs::path& data_home, const fs::path& running_program) {
  if (data_home.empty()) return fail("the program does not run from the versions tree");
  // The new version replaces the old ones in that folder: through a link it
  // would be a folder of the user's.
  if (auto own = check_install_folders(data_home); !own) return fail(own.error());
  std::error_code error;
  const fs::path root = fs::canonical(versions_root_in(data_home), error);
  if (error) return fail("the program does not run from the versions tree");
  const fs::path program = fs::canonical(running_program, error);
  if (error) return fail("the program does not run from the versions tree");
  const fs::path relative = program.lexically_relative(root);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == "." ||
      std::distance(relative.begin(), relative.end()) < 2)
    return fail("the program does not run from the versions tree");
  return Placement{root, relative.begin()->string(), relative.lexically_relative(*relative.begin())};
}

// Each check gets an updater of its own; what one check has prepared is
// used or removed by that check.
class MinisignUpdater final : public Updater {
 public:
  MinisignUpdater(std::shared_ptr<const UpdaterSettings> settings, MinisignPublicKey key, SemVer running,
                  std::string manifest_url)
      : settings_(std::move(settings)), key_(key), running_(std::move(running)),
        manifest_url_(std::move(manifest_url)) {}

  ~MinisignUpdater() override { discard_staging(); }

  Result<std::optional<UpdateOffer>> check() override {
    // A developer build or a distribution's package is updated by other means.
    auto placement = locate(settings_->data_home, settings_->running_program);
    if (!placement) return fail(placement.error());
    placement_ = std::move(*placement);

    auto body = fetch(*settings_->transport, manifest_url_, kMaxManifestBytes);
    if (!body) return fail(body.error());
    auto manifest = parse_release_manifest(*body);
    if (!manifest) return fail(manifest.error());
    const auto announced = parse_semver(manifest->version);
    if (!announced) return fail("the release manifest's version is not a semantic version");
    if (!(*announced > running_)) return std::optional<UpdateOffer>();
    const auto release = manifest->platforms.find(settings_->platform);
    if (release == manifest->platforms.end())
      return fail("the release manifest offers nothing for " + settings_->platform);
    return std::optional<UpdateOffer>(
        UpdateOffer{manifest->version, release->second.url, release->second.signature});
  }

  Result<std::string> download(const UpdateOffer& offer) override {
    if (!placement_) return fail("no check came first");
    // The folder name comes from the manifest: a semantic version cannot hold
    // "/" or be "..".
    if (!parse_semver(offer.version) || offer.version == placement_->folder)
      return fail("the announced version cannot be installed");
    auto package = fetch(*settings_->transport, offer.url, kMaxPackageBytes);
    if (!package) return package;
    if (auto verified = verify_minisign(key_, offer.signature, *package); !verified)
      return fail(verified.error());
    if (auto staged = stage(offer, *package); !staged) return fail(staged.error());
    return package;
  }

  Result<void> install(const UpdateOffer& offer, const std::string& package) override {
    if (auto verified = verify_minisign(key_, offer.signature, package); !verified) return verified;
    if (staging_.empty() || staged_version_ != offer.version) return fail("the package was not prepared");
    const fs::path& root = placement_->root;
    auto placed = place_version(root, staging_, offer.version, {placement_->folder}, settings_->sync);
    if (!placed) return placed;
    staging_.clear();
    installed_program_ = root / kCurrentLink / placement_->inner;
    // The new version's menu entry and icons, as the installer puts them.
    // The version is in place whatever becomes of them: the entry starts the
    // program through `current`, so an old one still starts the new version.
    (void)put_in_menu(root / offer.version, InstallPlaces{settings_->data_home});
    return {};
  }

  Result<void> restart() override {
    if (installed_program_.empty()) return fail("nothing was installed");
    std::vector<std::string> arguments{installed_program_.string()};
    arguments.insert(arguments.end(), settings_->arguments.begin(), settings_->arguments.end());
    return settings_->exec(installed_program_, arguments);
  }

 private:
  // Unpacks the verified package next to the versions and asks the unpacked
  // program for its version: an older signed package announced as newer
  // stops here.
  Result<void> stage(const UpdateOffer& offer, const std::string& package) {
    discard_staging();
    auto staging = make_staging_folder(placement_->root);
    if (!staging) return fail(staging.error());
    staging_ = std::move(*staging);
    if (auto unpacked = unpack_package(package, staging_); !unpacked) {
      discard_staging();
      return unpacked;
    }
    auto reported = probe_program_version(staging_ / placement_->inner);
    if (!reported || *reported != offer.version) {
      discard_staging();
      return fail(reported ? Error{"the package holds version " + *reported + ", not " + offer.version}
                           : reported.error());
    }
    staged_version_ = offer.version;
    return {};
  }

  void discard_staging() {
    discard_folder(staging_);
    staging_.clear();
  }

  std::shared_ptr<const UpdaterSettings> settings_;
  MinisignPublicKey key_;
  SemVer running_;
  std::string manifest_url_;
  std::optional<Placement> placement_;
  fs::path staging_;
  std::string staged_version_;
  fs::path installed_program_;
};

class MinisignUpdaterService final : public UpdaterService {
 public:
  MinisignUpdaterService(std::shared_ptr<const UpdaterSettings> settings, MinisignPublicKey key,
                         SemVer running)
      : settings_(std::move(settings)), key_(key), running_(std::move(running)) {}

  // An address that is not https gets an updater whose every check fails:
  // `fetch` refuses it before anything is sent.
  Result<std::unique_ptr<Updater>> updater_for(const std::string& manifest_url) override {
    return std::unique_ptr<Updater>(std::make_unique<MinisignUpdater>(settings_, key_, running_, manifest_url));
  }

 private:
  std::shared_ptr<const UpdaterSettings> settings_;
  MinisignPublicKey key_;
  SemVer running_;
};

}  // namespace

Result<void> exec_program(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return fail(Error::from_errno(errno));
}

Result<std::shared_ptr<UpdaterService>> make_updater_service(UpdaterSettings settings) {
  auto key = parse_minisign_public_key(settings.public_key);
  if (!key) return fail(key.error());
  auto running = parse_semver(settings.running_version);
  if (!running) return fail("the running version is not a semantic version");
  if (!settings.transport) return fail("no transport");
  return std::shared_ptr<UpdaterService>(std::make_shared<MinisignUpdaterService>(
      std::make_shared<const UpdaterSettings>(std::move(settings)), *key, std::move(*running)));
}

std::shared_ptr<UpdaterService> updater_plugin(UpdaterSettings settings) {
  auto service = make_updater_service(std::move(settings));
  return service ? *service : nullptr;
}

}  // namespace pellcove
