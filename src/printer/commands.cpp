#include "app/commands.hpp"

namespace pellcove {

CommandReply printer_status(PrinterServices&) { return CommandReply::failure(kNotAvailable); }
CommandReply install_printer(PrinterServices&) { return CommandReply::failure(kNotAvailable); }
CommandReply remove_printer(PrinterServices&) { return CommandReply::failure(kNotAvailable); }

}  // namespace pellcove
