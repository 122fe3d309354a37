#include "updates/update_task.hpp"

#include <thread>

#include "core/boot_clock.hpp"
#include "core/thread_name.hpp"
#include "platform/notifier.hpp"

namespace pellcove {
namespace {

class ThreadSleeper final : public Sleeper {
 public:
  // On the boot-time clock: a laptop that slept through the 6 hours checks
  // when it wakes, rather than 6 hours of its waking time later.
  bool sleep_for(std::chrono::seconds duration) override {
    sleep_until(BootClock::now() + duration);
    return true;
  }
};

}  // namespace

std::shared_ptr<Sleeper> make_thread_sleeper() { return std::make_shared<ThreadSleeper>(); }

Result<void> check_and_install(UpdaterService& service, const std::string& manifest_url, Notifier& notifier,
                         bool french) {
  auto updater = service.updater_for(manifest_url);
  if (!updater) return fail(updater.error());
  auto offer = (*updater)->check();
  if (!offer) return fail(offer.error());
  if (!offer->has_value()) return {};
  const UpdateOffer& update = **offer;
  auto package = (*updater)->download(update);
  if (!package) return fail(package.error());
  // The restart ends the notifier's thread with the process: the word must
  // have reached the server (or failed to) before the install goes on.
  const std::string title = french ? "Mise à jour de Pellcove Desktop" : "Updating Pellcove Desktop";
  const std::string body =
      (french ? "Installation de la version " : "Installing version ") + update.version + "…";
  (void)notifier.notify_and_wait(title, body, kUpdateNoticeLimit);
  if (auto installed = (*updater)->install(update, *package); !installed) return installed;
  return (*updater)->restart();
}

void update_loop(const UpdateTask& task) {
  if (!task.sleeper->sleep_for(kFirstUpdateWait)) return;
  while (true) {
    const bool french = french_now(*task.config);
    try {
      // Whatever the check ends with is dropped: the next check is the retry.
      (void)check_and_install(*task.service, task.manifest_url, *task.notifier, french);
    } catch (...) {
    }
    if (!task.sleeper->sleep_for(kUpdateInterval)) return;
  }
}

void spawn_update_check(UpdateTask task) {
  std::thread([task = std::move(task)] {
    name_this_thread("update-check");
    update_loop(task);
  }).detach();
}

}  // namespace pellcove
