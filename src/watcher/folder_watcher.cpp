#include "watcher/folder_watcher.hpp"

#include <atomic>

#include "platform/linux/inotify_notifier.hpp"

namespace pellcove {
namespace {

// Taken under the settings lock, so a larger number means a later (or the
// same) folder list.
std::atomic<std::uint64_t> next_generation{1};

}  // namespace

void wake_watcher(RuntimeState& runtime, ChangeNotifier::Report report) {
  if (report != ChangeNotifier::Report::error) runtime.wake.signal();
}

void watch_folders(AppState& state) { watch_folders(state, make_inotify_notifier); }

void watch_folders(AppState& state, const ChangeNotifierFactory& make_notifier) {
  std::vector<std::string> paths;
  std::uint64_t generation = 0;
  state.config->with([&](const Config& config) {
    paths.reserve(config.folders.size());
    for (const auto& folder : config.folders) paths.push_back(folder.path);
    generation = next_generation.fetch_add(1);
  });

  auto notifier = make_notifier(
      [runtime = state.runtime](ChangeNotifier::Report report) { wake_watcher(*runtime, report); });
  if (!notifier) return;
  for (const auto& path : paths) (void)notifier->watch(path);

  auto built =
      std::make_shared<FolderWatcher>(std::move(notifier), std::move(paths), generation);
  // Two rebuilds may finish in either order; the one that read the later list
  // stays, so the slot always ends up watching the latest folders.
  state.watcher.with([&](std::shared_ptr<FolderWatcher>& slot) {
    if (!slot || slot->generation() < built->generation()) slot.swap(built);
  });
  // Whichever watcher lost is stopped here, with no lock held.
  built.reset();
}

void watch_folders_again(AppState& state) {
  // Outside the slot's lock: a rebuild may swap the slot meanwhile, and this
  // copy keeps the old watcher alive until it is done.
  if (const auto watcher = state.watcher.copy()) watcher->watch_again();
}

}  // namespace pellcove
