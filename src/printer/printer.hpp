// The virtual printer: a printer named "Pellcove" whose every job lands in a
// fixed port file, which the printed-document intake picks up. The program
// keeps no record of it: whether it exists is asked of the system each time.
//
// How the printer is made depends on the desktop's printing system, behind
// `PrinterSystem`: on Windows a printer on the "Microsoft Print To PDF" driver
// whose port is the file, set up and removed by elevated PowerShell scripts
// (`PowerShellPrinter`, below); on Linux a CUPS queue (printer/cups_printer.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "printer/commands.hpp"

namespace pellcove {

class ProcessRunner;

// The printer as the desktop's printing system holds it.
class PrinterSystem {
 public:
  virtual ~PrinterSystem() = default;
  // True exactly when the printer exists; never fails.
  virtual bool installed() = 0;
  // Set the printer up, or take it away, in one step with administrator
  // rights. The error is "printer_setup_failed" (the step failed, or the user
  // refused or cancelled the rights) or the text of a failure to prepare it.
  virtual Result<void> install() = 0;
  virtual Result<void> remove() = 0;
};

inline constexpr std::string_view kPrinterName = "Pellcove";
inline constexpr std::string_view kPortFileName = "pellcove-print.pdf";
// Whether the file open as `fd` begins as every PDF, and so every job of our
// queue, does ("%PDF-"); the errno when it cannot be read.
Result<bool, int> begins_as_pdf(int fd);
inline constexpr std::string_view kPrinterSetupFailed = "printer_setup_failed";

// The machine's print folder, fixed when the program is built
// (/var/lib/Pellcove/Print unless configured otherwise). The set-up prepares
// it and names it in the queue it makes, which is how the backend learns it:
// neither takes it from anybody's environment.
std::filesystem::path machine_print_folder();
// The folder the intake looks into: <ProgramData>/Pellcove/Print when the
// "ProgramData" environment variable holds a path (a run that keeps all its
// files elsewhere, such as ./run.sh's demo), else the machine's print folder.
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

// Where run_elevated_script writes its script: `script_folder`, or the
// user's temporary folder when that is empty.
std::filesystem::path script_path(const std::filesystem::path& script_folder);

// True exactly when PowerShell started and reported that the printer exists.
bool printer_installed(ProcessRunner* runner);

// Writes `script` into `script_folder` (as script_path), runs it elevated,
// deletes it. Fails with "printer_setup_failed" when PowerShell did not start
// or did not exit with 0, or with the text of the error that kept the script
// from being written (then nothing was started).
Result<void> run_elevated_script(ProcessRunner* runner,
                                 const std::filesystem::path& script_folder,
                                 std::string_view script);

// The Windows form: the scripts above, run by Windows PowerShell.
class PowerShellPrinter final : public PrinterSystem {
 public:
  explicit PowerShellPrinter(std::shared_ptr<ProcessRunner> runner,
                             std::filesystem::path script_folder = {});
  bool installed() override;
  Result<void> install() override;
  Result<void> remove() override;

 private:
  std::shared_ptr<ProcessRunner> runner_;
  std::filesystem::path script_folder_;
};

// The commands' work, run on a blocking thread: each answers a JSON boolean
// (whether the printer exists afterwards) or fails with the set-up's error.
CommandReply install_printer_task(const PrinterServices& services);
CommandReply remove_printer_task(const PrinterServices& services);
CommandReply printer_status_task(const PrinterServices& services);

}  // namespace pellcove
