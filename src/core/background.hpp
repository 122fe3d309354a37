// The background work that setup starts, and the callbacks that connect the
// scanner's outcomes to notifications and the pages. Each runs on a thread of
// its own until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/state.hpp"

namespace pellcove {

class AppHandle;
class Notifier;

struct OutcomeCallbacks {
  // Shows the notification of a send outcome and emits "pellcove://event".
  std::function<void(const ActivityEntry&)> notify_outcome;
  // The service refused `refused_token`: forget it and tell the pages.
  std::function<void(const std::string& refused_token)> on_signed_out;
};

OutcomeCallbacks make_outcome_callbacks(std::shared_ptr<AppState> state,
                                        std::shared_ptr<AppHandle> app,
                                        std::shared_ptr<Notifier> notifier);

void spawn_scan_loop(std::shared_ptr<AppState> state, OutcomeCallbacks callbacks);

void spawn_printed_intake(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                          std::shared_ptr<Notifier> notifier);

}  // namespace pellcove
