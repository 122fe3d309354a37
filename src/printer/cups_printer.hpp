// The virtual printer on Linux: a CUPS queue named "Pellcove" whose backend,
// one of ours, writes each job whole into the port file. Making and removing
// the queue needs an administrator; the desktop asks for one through pkexec
// and runs our set-up program (printer/cups_setup.hpp) with a fixed argument.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "printer/printer.hpp"

namespace pellcove {

// The backend's file name in CUPS's folder of backends, which is also the
// scheme of the queue's device address.
inline constexpr std::string_view kCupsBackendName = "pellcove";
inline constexpr std::string_view kSetupProgramName = "pellcove-printer-setup";
inline constexpr std::string_view kBackendProgramName = "pellcove-cups-backend";
inline constexpr std::string_view kPpdName = "pellcove.ppd";

// The queue's device address names the print folder, so that the backend
// writes where the set-up prepared: "pellcove://" and the folder, encoded.
std::string device_uri_for(const std::filesystem::path& print_folder);
// The print folder a device address of ours names: the machine's for
// "pellcove:/" (made by earlier set-ups), nothing for any other address.
std::optional<std::filesystem::path> print_folder_of(std::string_view device_uri);

// This process's program file, links resolved (/proc/self/exe); empty when
// it cannot be read.
std::filesystem::path own_program();

// A file of our install as the program `program` finds it: in the folder
// `install_relative` to its own (the install tree's layout, the same under a
// prefix and in a per-user versions folder), else beside it (the build
// tree). When neither holds it, the install tree's place.
std::filesystem::path companion_of(const std::filesystem::path& program,
                                   const std::filesystem::path& install_relative,
                                   std::string_view name);

// The set-up program that goes with the desktop program `program`.
std::filesystem::path setup_program_of(const std::filesystem::path& program);

// `upgrade` is run by the package's scripts, never by the desktop.
enum class SetupStep { install, remove, upgrade };

// "install", "remove" or "upgrade": the set-up program's one argument.
std::string_view setup_step_name(SetupStep step);
std::optional<SetupStep> setup_step_named(std::string_view name);

// Carries out one set-up step with administrator rights.
class PrinterSetup {
 public:
  virtual ~PrinterSetup() = default;
  // True when the step ran and succeeded; false when it failed, or the
  // rights were refused or the prompt cancelled.
  virtual bool run(SetupStep step) = 0;
};

// Runs the set-up program `helper` (an absolute path) with the step's name as
// its only argument, through /usr/bin/pkexec, or directly when this process
// already runs as root, and waits for it. No shell is involved. A relative
// path is never run.
class ElevatedHelper final : public PrinterSetup {
 public:
  explicit ElevatedHelper(std::filesystem::path helper) : helper_(std::move(helper)) {}
  bool run(SetupStep step) override;

 private:
  std::filesystem::path helper_;
};

// Whether the CUPS server libcups finds (CUPS_SERVER, else the system's) has
// a queue named "Pellcove"; false when it cannot be asked.
bool cups_queue_exists();

class CupsPrinter final : public PrinterSystem {
 public:
  explicit CupsPrinter(std::shared_ptr<PrinterSetup> setup) : setup_(std::move(setup)) {}
  bool installed() override { return cups_queue_exists(); }
  Result<void> install() override { return run(SetupStep::install); }
  Result<void> remove() override { return run(SetupStep::remove); }

 private:
  Result<void> run(SetupStep step);
  std::shared_ptr<PrinterSetup> setup_;
};

// This desktop's printer: CUPS, set up by the set-up program that came with
// this program (setup_program_of this very program).
std::shared_ptr<PrinterSystem> make_printer_system();

}  // namespace pellcove
