// The virtual printer: a Windows printer on the "Microsoft Print To PDF"
// driver whose port is a fixed file, set up and removed by elevated
// PowerShell scripts. The program keeps no record of it: whether it exists is
// asked of the system each time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printer/commands.hpp"

namespace pellcove {

class ProcessRunner;

inline constexpr std::string_view kPrinterName = "Pellcove";
inline constexpr std::string_view kPortFileName = "pellcove-print.pdf";
inline constexpr std::string_view kPrinterSetupFailed = "printer_setup_failed";

// <ProgramData>/Pellcove/Print: the folder the printer writes into.
std::filesystem::path print_folder();
// The file every print job lands in; its full path also names the port.
std::filesystem::path port_file_path();

// `text` as the body of a PowerShell single-quoted string. PowerShell ends
// such a string at any of five quote characters (' and the typographic
// U+2018 to U+201B), so every one of them is doubled.
std::string ps_quote(std::string_view text);

// The exact texts PowerShell is given.
std::string install_script(const std::filesystem::path& folder, const std::filesystem::path& port);
std::string remove_script(const std::filesystem::path& port);
std::string probe_command();
std::string elevated_command(const std::filesystem::path& script);
// The four arguments every PowerShell run gets: options, then `command`.
std::vector<std::string> powershell_arguments(std::string command);

// Where run_elevated_script writes its script.
std::filesystem::path script_path(const PrinterServices& services);

// True exactly when PowerShell started and reported that the printer exists.
bool printer_installed(ProcessRunner* runner);

// Writes `script`, runs it elevated, deletes it. Gives nothing on success,
// "printer_setup_failed" when PowerShell did not start or did not exit with 0,
// or the text of the error that kept the script from being written (then
// nothing was started).
std::optional<std::string> run_elevated_script(const PrinterServices& services,
                                               std::string_view script);

// The commands' work, run on a blocking thread: each answers a JSON boolean
// (whether the printer exists afterwards) or fails with the run's error.
CommandReply install_printer_task(const PrinterServices& services);
CommandReply remove_printer_task(const PrinterServices& services);
CommandReply printer_status_task(const PrinterServices& services);

}  // namespace pellcove
