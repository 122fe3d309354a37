// The callbacks that connect the scanner's outcomes to notifications and the
// pages.
#pragma once

#include <memory>

#include "core/state.hpp"
#include "watcher/scanner.hpp"

namespace pellcove {

class AppHandle;
class Notifier;

OutcomeCallbacks make_outcome_callbacks(std::shared_ptr<AppState> state,
                                        std::shared_ptr<AppHandle> app,
                                        std::shared_ptr<Notifier> notifier);

}  // namespace pellcove
