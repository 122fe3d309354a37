#include "app/commands.hpp"

namespace pellcove {

CommandReply add_folder(AppState&, std::string, std::string, std::string) {
  return CommandReply::failure(kNotAvailable);
}
CommandReply remove_folder(AppState&, std::string) { return CommandReply::failure(kNotAvailable); }
CommandReply scan_now(AppState&) { return CommandReply::failure(kNotAvailable); }

}  // namespace pellcove
