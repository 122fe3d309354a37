// The set-up steps of the CUPS printer, as the set-up program carries them out
// with administrator rights. Each talks to the CUPS server libcups finds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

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
  // The folder of the accounts' folders, named in the queue's device address.
  std::filesystem::path print_folder;
  // The CUPS operation policy the queue gets: its job operations need an
  // authenticated user, so that no account prints in another's name.
  std::string op_policy = "authenticated";
};

// Says what a step left undone but need not fail for.
using SetupWarning = std::function<void(const std::string&)>;

// The places the set-up program at `setup_program` works with: the backend
// and the PPD of its own install (companion_of), CUPS's folder of backends
// and the machine's print folder. Nothing comes from the environment.
CupsPlaces cups_places_of(const std::filesystem::path& setup_program);

// Install: the print folder (root's, mode 0755; whatever the shared folder
// of earlier versions left at its top goes into kSharedLeftoversName), a copy
// of the backend owned by root with mode 0700 in CUPS's folder (so CUPS runs
// it as root), and, unless a queue named "Pellcove" exists already, that
// queue: enabled, accepting jobs, not shared, its device address naming the
// print folder, its operation policy `op_policy`. An existing queue on our
// backend gets that policy and is enabled and made to accept jobs again (a
// job that a stopped queue held then prints); one on another device, an
// administrator's own, is left as it is. Fails, saying so, when CUPS has no
// such policy; a queue this step made is then taken away again.
Result<void> install_cups_printer(const CupsPlaces& places);

// Upgrade, when an earlier version added the printer: the print folder and
// its leftovers as for install, and a queue on our backend given the
// operation policy, enabled and accepting jobs. It adds no queue and leaves the backend to the caller (the
// package's own script puts it in place). What it cannot reach (CUPS not
// running, no such policy) is told to `warn`.
Result<void> upgrade_cups_printer(const CupsPlaces& places, const SetupWarning& warn);

// The print folder made root's, mode 0755, and everything at its top but
// the accounts' own folders (named after a local account, owned by it and
// closed to others) moved into kSharedLeftoversName (root's, mode 0700),
// each entry by one rename, never opened nor followed.
Result<void> prepare_print_folder(const std::filesystem::path& folder);

// Remove: the queue of our name when its device is our backend (a queue of
// that name on another device is an administrator's own, left as it is, as
// the install leaves it), then the backend when no queue uses it. The print
// folder, and any document in it, stays.
Result<void> remove_cups_printer(const CupsPlaces& places);

Result<void> apply_setup_step(SetupStep step, const CupsPlaces& places,
                              const SetupWarning& warn = [](const std::string&) {});

}  // namespace pellcove
