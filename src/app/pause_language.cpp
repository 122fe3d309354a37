#include "app/pause_language.hpp"

#include "api/snapshot.hpp"
#include "core/state.hpp"

namespace pellcove {

CommandReply get_state(AppState& state) { return snapshot_reply(state); }

CommandReply set_paused(AppState& state, bool paused) {
  state.config->with([&](Config& config) { config.paused = paused; });
  if (auto saved = save_settings(state); !saved) return fail(saved.error());
  // A resumed scanner makes a pass at once rather than at its next tick.
  if (!paused) state.runtime->wake.signal();
  return snapshot_reply(state);
}

CommandReply set_language(AppState& state, std::string language) {
  state.config->with([&](Config& config) { config.language = std::move(language); });
  if (auto saved = save_settings(state); !saved) return fail(saved.error());
  return snapshot_reply(state);
}

}  // namespace pellcove
