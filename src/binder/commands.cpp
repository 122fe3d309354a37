#include "binder/commands.hpp"
#include "platform/app_handle.hpp"

namespace pellcove {

CommandReply open_binder(AppHandle& app) {
  app.open_binder_window();
  return null_reply();
}

// The Binder's service commands come with the Binder subsystem.
CommandReply binder_tree(AppState&, std::string, std::optional<std::int32_t>) {
  return fail(kNotAvailable);
}
CommandReply binder_document(AppState&, std::string) { return fail(kNotAvailable); }
CommandReply binder_page(AppState&, std::string, std::uint32_t) {
  return fail(kNotAvailable);
}
CommandReply binder_review(AppState&, std::string, bool) { return fail(kNotAvailable); }
CommandReply binder_correct(AppState&, std::string, std::string, std::string) {
  return fail(kNotAvailable);
}
CommandReply binder_verify(AppState&, std::string, std::string, bool) {
  return fail(kNotAvailable);
}

}  // namespace pellcove
