// The change notifier on Linux inotify.
#pragma once

#include <memory>

#include "platform/change_notifier.hpp"

namespace pellcove {

// A notifier with its own reporting thread, or nothing when inotify refuses
// (for instance when the user's instance limit is reached).
std::unique_ptr<ChangeNotifier> make_inotify_notifier(ChangeNotifier::Callback callback);

}  // namespace pellcove
