#include "app/background.hpp"

namespace pellcove {

// Placeholders until the watched-folder subsystem lands.
OutcomeCallbacks make_outcome_callbacks(std::shared_ptr<AppState>, std::shared_ptr<AppHandle>,
                                        std::shared_ptr<Notifier>) {
  return {[](const ActivityEntry&) {}, [](const std::string&) {}};
}

void spawn_scan_loop(std::shared_ptr<AppState>, OutcomeCallbacks) {}

}  // namespace pellcove
