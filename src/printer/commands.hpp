// The commands of the virtual printer. They receive the printer's services
// instead of the shared state, and no arguments.
#pragma once

#include <filesystem>
#include <memory>

#include "core/command_table.hpp"

namespace pellcove {

class ProcessRunner;

struct PrinterServices {
  PrinterServices() = default;
  explicit PrinterServices(std::shared_ptr<ProcessRunner> process_runner,
                           std::filesystem::path scripts = {})
      : runner(std::move(process_runner)), script_folder(std::move(scripts)) {}

  std::shared_ptr<ProcessRunner> runner;
  // Where the set-up scripts are written; empty means the user's temporary folder.
  std::filesystem::path script_folder;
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
