// The one change watcher over all watched folders. Its only effect is to wake
// the scanner; what is sent is decided by the scanner's own listing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "platform/change_notifier.hpp"

namespace pellcove {

class FolderWatcher {
 public:
  FolderWatcher(std::unique_ptr<ChangeNotifier> notifier, std::vector<std::string> folders,
                std::uint64_t generation)
      : notifier_(std::move(notifier)), folders_(std::move(folders)), generation_(generation) {}

  // The folder list this watcher was built from, in list order.
  const std::vector<std::string>& folders() const { return folders_; }
  // Rebuilds are numbered in the order they read the folder list.
  std::uint64_t generation() const { return generation_; }

  // Watches each folder again: one that did not exist when the watch was
  // set, or that was removed and made again (a share mounted later), is
  // watched from now on. A folder watched already stays as it was.
  void watch_again() {
    for (const auto& folder : folders_) (void)notifier_->watch(folder);
  }

 private:
  std::unique_ptr<ChangeNotifier> notifier_;
  std::vector<std::string> folders_;
  std::uint64_t generation_;
};

// The notifier's callback: every report but an error wakes the scanner.
void wake_watcher(RuntimeState& runtime, ChangeNotifier::Report report);

// Rebuilds the watcher from the current folder list and swaps it into the
// slot. Reports nothing: a folder that cannot be watched is still scanned on
// the timer, and when no notifier can be made the previous watcher stays.
void watch_folders(AppState& state);
void watch_folders(AppState& state, const ChangeNotifierFactory& make_notifier);

// `FolderWatcher::watch_again` on the watcher in the slot, if any: the
// scanner does this before every look.
void watch_folders_again(AppState& state);

}  // namespace pellcove
