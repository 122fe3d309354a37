#include "app/commands.hpp"

namespace pellcove {

CommandReply send_printed(AppState&, std::string, std::string, std::string, std::string) {
  return CommandReply::failure(kNotAvailable);
}
CommandReply discard_printed(AppState&, std::string) { return CommandReply::failure(kNotAvailable); }

}  // namespace pellcove
