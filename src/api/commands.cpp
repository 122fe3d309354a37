#include "app/commands.hpp"

namespace pellcove {

CommandReply pair(AppState&, std::string) { return CommandReply::failure(kNotAvailable); }
CommandReply disconnect(AppState&) { return CommandReply::failure(kNotAvailable); }
CommandReply list_clients(AppState&) { return CommandReply::failure(kNotAvailable); }

}  // namespace pellcove
