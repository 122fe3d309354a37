/*
 * Sets up the Windows form of the virtual printer through PowerShell. The script builders make
 * PowerShell text, with every path quoted by ps_quote. run_elevated_script writes such a text to a
 * file of its own, has one PowerShell start a second, elevated PowerShell on it, waits for it and
 * deletes the file. PowerShellPrinter runs the install and remove scripts this way and answers
 * installed with the probe command. The three tasks report, after each step, whether the printer
 * now exists by probing again.
 */
#include "printer/printer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/text.hpp"
#include "platform/process_runner.hpp"
#include "platform/system_places.hpp"

namespace pellcove {
namespace {

std::string quoted_path(const std::filesystem::path& path) { return ps_quote(path_text(path)); }

// Gives nothing when there is no runner; otherwise whatever run_hidden gives, so an empty result
// counts as failure wherever it is compared with 0.
std::optional<int> run_powershell(ProcessRunner* runner, std::string command) {
  if (!runner) return std::nullopt;
  return runner->run_hidden(std::string(kPowerShellProgram),
                            powershell_arguments(std::move(command)));
}

// Takes the error number as an argument because close, called on the failure path, may change
// errno before the message is built.
Failure<Error> write_error(int error) {
  return fail("cannot write the printer script: " + std::system_category().message(error));
}

// Replaces our own earlier script, but never follows a link planted under
// the name: the temporary folder may be shared with other users.
Result<void> write_script(const std::filesystem::path& path, std::string_view text) {
  // Mode 0600 applies only when the file is created; an existing script is truncated and keeps its
  // mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return write_error(errno);
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
      const int error = errno;
      ::close(fd);
      return write_error(error);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // close can report a write error that was held back, so its result decides success.
  if (::close(fd) != 0) return write_error(errno);
  return {};
}

// A missing system counts as not installed, so the reply is always the JSON text "true" or
// "false".
CommandReply installed_reply(const PrinterServices& services) {
  const bool installed = services.system && services.system->installed();
  return std::string(installed ? "true" : "false");
}

}  // namespace

std::filesystem::path machine_print_folder() { return PELLCOVE_PRINT_FOLDER; }

std::filesystem::path print_folder() {
  // An empty value counts as unset: it would make the folder relative to
  // wherever we were started.
  if (const char* value = std::getenv("ProgramData"); value && *value) {
    const std::string_view text = value;
    // The variable is used only when to_utf8_lossy leaves it unchanged; a value it would alter
    // falls back to the machine's folder.
    if (to_utf8_lossy(text) == text) return std::filesystem::path(text) / "Pellcove" / "Print";
  }
  return machine_print_folder();
}

std::filesystem::path port_file_path() { return print_folder() / kPortFileName; }

// pread at offset 0 leaves the file position alone, so this also works right after copy_all has
// written to the end. A file shorter than five bytes gives a shorter view: for example, "%PD"
// compares unequal, and an empty file gives false.
Result<bool, int> begins_as_pdf(int fd) {
  constexpr std::string_view magic = "%PDF-";
  char head[magic.size()];
  for (;;) {
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    return std::string_view(head, static_cast<std::size_t>(got)) == magic;
  }
}

// For example, it's becomes it''s. For E2 80 98, all three bytes are appended twice; the i += 2
// plus the loop's step then moves past the whole character. A lone E2 80 at the end fails the i +
// 2 check and is copied byte by byte.
std::string ps_quote(std::string_view text) {
  // U+2018..U+201B are E2 80 98..9B in UTF-8.
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view quote = text.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The port and the printer are added only when missing, and the folder with -Force, so running the
// script again on a set-up machine changes nothing and still exits 0.
std::string install_script(const std::filesystem::path& folder, const std::filesystem::path& port) {
  const std::string f = quoted_path(folder);
  const std::string p = quoted_path(port);
  const std::string name(kPrinterName);
  // icacls is a program, not a cmdlet: its failure does not stop the script
  // by itself, so its exit code is checked.
  return "$ErrorActionPreference = 'Stop'\n"
         "New-Item -ItemType Directory -Force -Path '" + f + "' | Out-Null\n"
         "icacls '" + f + "' /grant '*S-1-5-32-545:(OI)(CI)M' | Out-Null\n"
         "if ($LASTEXITCODE -ne 0) { exit 1 }\n"
         "if (-not (Get-PrinterPort -Name '" + p + "' -ErrorAction SilentlyContinue)) { "
         "Add-PrinterPort -Name '" + p + "' }\n"
         "if (-not (Get-Printer -Name '" + name + "' -ErrorAction SilentlyContinue)) { "
         "Add-Printer -Name '" + name + "' -DriverName 'Microsoft Print To PDF' -PortName '" + p +
         "' }\n"
         "exit 0\n";
}

// Every removal ignores its errors and the script exits 0, so removing a printer that is already
// gone still succeeds. The printer goes before its port.
std::string remove_script(const std::filesystem::path& port) {
  return "Remove-Printer -Name '" + std::string(kPrinterName) +
         "' -ErrorAction SilentlyContinue\n"
         "Start-Sleep -Seconds 1\n"
         "Remove-PrinterPort -Name '" + quoted_path(port) + "' -ErrorAction SilentlyContinue\n"
         "exit 0\n";
}

// Exits 0 exactly when the printer is found, which is what printer_installed tests.
std::string probe_command() {
  return "if (Get-Printer -Name '" + std::string(kPrinterName) +
         "' -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }";
}

// The outer command exits with the elevated script's own exit code, which run_elevated_script
// compares with 0.
std::string elevated_command(const std::filesystem::path& script) {
  // The elevated PowerShell is the same system copy that runs this command
  // ($PSHOME), not whatever the search path finds. Start-Process joins the
  // argument list with spaces, so the script path is put in double quotes
  // (which no Windows path can hold) to survive a folder with a space.
  return "$p = Start-Process -FilePath (Join-Path $PSHOME 'powershell.exe') -Verb RunAs -Wait "
         "-PassThru -WindowStyle Hidden -ArgumentList "
         "'-NoProfile','-ExecutionPolicy','Bypass','-File','\"" +
         quoted_path(script) + "\"'; exit $p.ExitCode";
}

std::vector<std::string> powershell_arguments(std::string command) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(command)};
}

// The process id keeps two running copies from writing the same file, for example
// pellcove-printer-1234.ps1.
std::filesystem::path script_path(const std::filesystem::path& script_folder) {
  const auto folder = script_folder.empty() ? temporary_folder() : script_folder;
  return folder / ("pellcove-printer-" + process_id_text() + ".ps1");
}

bool printer_installed(ProcessRunner* runner) {
  return run_powershell(runner, probe_command()) == 0;
}

Result<void> run_elevated_script(ProcessRunner* runner,
                                 const std::filesystem::path& script_folder,
                                 std::string_view script) {
  const auto path = script_path(script_folder);
  if (auto written = write_script(path, script); !written) return written;
  const auto exit_code = run_powershell(runner, elevated_command(path));
  std::error_code ignored;
  // Removed whether or not the run succeeded; a failure to remove it is ignored.
  std::filesystem::remove(path, ignored);
  // Also fails when no exit code came back (no runner, or PowerShell did not start).
  if (exit_code != 0) return fail(std::string(kPrinterSetupFailed));
  return {};
}

PowerShellPrinter::PowerShellPrinter(std::shared_ptr<ProcessRunner> runner,
                                     std::filesystem::path script_folder)
    : runner_(std::move(runner)), script_folder_(std::move(script_folder)) {}

bool PowerShellPrinter::installed() { return printer_installed(runner_.get()); }

// The port is print_folder()/kPortFileName, the same path port_file_path gives, so remove targets
// the same port while the environment is unchanged.
Result<void> PowerShellPrinter::install() {
  const auto folder = print_folder();
  return run_elevated_script(runner_.get(), script_folder_,
                             install_script(folder, folder / kPortFileName));
}

Result<void> PowerShellPrinter::remove() {
  return run_elevated_script(runner_.get(), script_folder_, remove_script(port_file_path()));
}

// Without a system it fails with the set-up error; after a successful install the reply comes from
// a fresh probe, not from the step.
CommandReply install_printer_task(const PrinterServices& services) {
  if (!services.system) return fail(std::string(kPrinterSetupFailed));
  if (auto done = services.system->install(); !done) return fail(done.error());
  return installed_reply(services);
}

CommandReply remove_printer_task(const PrinterServices& services) {
  if (!services.system) return fail(std::string(kPrinterSetupFailed));
  if (auto done = services.system->remove(); !done) return fail(done.error());
  return installed_reply(services);
}

// Never fails: a missing system or a failed probe answers false.
CommandReply printer_status_task(const PrinterServices& services) {
  return installed_reply(services);
}

}  // namespace pellcove
