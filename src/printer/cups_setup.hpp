// The set-up steps of the CUPS printer, as the set-up program carries them out
// with administrator rights. Each talks to the CUPS server libcups finds.
#pragma once

#include <filesystem>

#include "core/result.hpp"
#include "printer/cups_printer.hpp"

namespace pellcove {

struct CupsPlaces {
  // Our backend program as the install tree carries it.
  std::filesystem::path backend_program;
  // CUPS's folder of backends, where the backend is put in place.
  std::filesystem::path backend_folder;
  // The description the queue is made with: jobs reach the backend as PDF.
  std::filesystem::path ppd;
  // The folder of the port file.
  std::filesystem::path print_folder;
};

// The places of an installed program.
CupsPlaces installed_cups_places();

// Install: the print folder (every local user may write in it), the backend
// in place, and the queue "Pellcove", enabled, accepting jobs, not shared.
// Running it again changes nothing that is already right.
Result<void> install_cups_printer(const CupsPlaces& places);

// Remove: the queue, then the backend when no other queue uses it. The print
// folder, and any document in it, stays.
Result<void> remove_cups_printer(const CupsPlaces& places);

Result<void> apply_setup_step(SetupStep step, const CupsPlaces& places);

}  // namespace pellcove
