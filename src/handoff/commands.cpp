#include "handoff/commands.hpp"

namespace pellcove {

// The TaxCycle hand-off commands come with the hand-off subsystem.
CommandReply taxcycle_folder(AppState&) { return fail(kNotAvailable); }
CommandReply set_taxcycle_folder(AppState&, std::string) { return fail(kNotAvailable); }
CommandReply taxcycle_send(AppState&, std::string, std::string, std::int32_t) {
  return fail(kNotAvailable);
}
CommandReply gifi_send(AppState&, std::string, std::string, std::string) {
  return fail(kNotAvailable);
}
CommandReply taxcycle_return(AppState&, std::string, std::int32_t) {
  return fail(kNotAvailable);
}
CommandReply link_taxcycle_return(AppState&, std::string, std::int32_t, std::string) {
  return fail(kNotAvailable);
}
CommandReply open_taxcycle_return(AppState&, std::string, std::int32_t) {
  return fail(kNotAvailable);
}
CommandReply open_handoff_folder(AppState&, std::string) { return fail(kNotAvailable); }

}  // namespace pellcove
