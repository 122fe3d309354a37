// The commands of the virtual printer. They receive the printer's services
// instead of the shared state, and no arguments.
#pragma once

#include <memory>

#include "core/command_table.hpp"

namespace pellcove {

class PrinterSystem;

// The desktop's printing system (printer/printer.hpp). Without one the
// printer reads as absent and its set-up fails.
struct PrinterServices {
  std::shared_ptr<PrinterSystem> system;
};

CommandReply printer_status(PrinterServices& printer);
CommandReply install_printer(PrinterServices& printer);
CommandReply remove_printer(PrinterServices& printer);

inline constexpr std::array kPrinterCommands = {
    command<&printer_status>("printer_status"),
    command<&install_printer>("install_printer"),
    command<&remove_printer>("remove_printer"),
};

}  // namespace pellcove
