// The set-up steps of the CUPS printer, as the set-up program carries them out
// with administrator rights. Each talks to the CUPS server libcups finds.
#pragma once

#include <filesystem>

#include "core/result.hpp"
#include "printer/cups_printer.hpp"

namespace pellcove {

struct CupsPlaces {
  // Our backend program as our install carries it.
  std::filesystem::path backend_program;
  // CUPS's folder of backends, where the backend is put in place.
  std::filesystem::path backend_folder;
  // The description the queue is made with: jobs reach the backend as PDF.
  std::filesystem::path ppd;
  // The folder of the port file, named in the queue's device address.
  std::filesystem::path print_folder;
};

// The places the set-up program at `setup_program` works with: the backend
// and the PPD of its own install (companion_of), CUPS's folder of backends
// and the machine's print folder. Nothing comes from the environment.
CupsPlaces cups_places_of(const std::filesystem::path& setup_program);

// Install: the print folder (every local user may write in it), a copy of
// the backend owned by whoever runs this (root) in CUPS's folder, and, unless
// a queue named "Pellcove" exists already, that queue: enabled, accepting
// jobs, not shared, its device address naming the print folder. An existing
// queue, ours or an administrator's, is left as it is.
Result<void> install_cups_printer(const CupsPlaces& places);

// Remove: the queue of our name when its device is our backend (a queue of
// that name on another device is an administrator's own, left as it is, as
// the install leaves it), then the backend when no queue uses it. The print
// folder, and any document in it, stays.
Result<void> remove_cups_printer(const CupsPlaces& places);

Result<void> apply_setup_step(SetupStep step, const CupsPlaces& places);

}  // namespace pellcove
