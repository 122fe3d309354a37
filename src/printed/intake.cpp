#include "app/background.hpp"

namespace pellcove {

// Placeholder until the printed-document intake lands.
void spawn_printed_intake(std::shared_ptr<AppState>, std::shared_ptr<AppHandle>,
                          std::shared_ptr<Notifier>) {}

}  // namespace pellcove
