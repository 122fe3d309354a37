// The virtual printer on Linux: a CUPS queue named "Pellcove" whose backend,
// one of ours, writes each job whole into the port file. Making and removing
// the queue needs an administrator; the desktop asks for one through pkexec
// and runs our set-up program (printer/cups_setup.hpp) with a fixed argument.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "printer/printer.hpp"

namespace pellcove {

// The backend's file name in CUPS's folder of backends, which is also the
// scheme of the queue's device address.
inline constexpr std::string_view kCupsBackendName = "pellcove";
inline constexpr std::string_view kCupsDeviceUri = "pellcove:/";

enum class SetupStep { install, remove };

// "install" or "remove": the set-up program's one argument.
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
// already runs as root, and waits for it. No shell is involved.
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

// This desktop's printer: CUPS, set up by the installed set-up program.
std::shared_ptr<PrinterSystem> make_printer_system();

}  // namespace pellcove
