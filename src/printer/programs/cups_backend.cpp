// Our CUPS backend, the device of the "Pellcove" queue. CUPS runs it, as its
// own unprivileged user, once per job with the job as a PDF (on standard
// input, or in the file named by the sixth argument); it puts the job into the
// port file of the print folder that the queue's device address names, where
// the printed-document intake picks it up.
#include <cups/backend.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/fd.hpp"
#include "printer/cups_printer.hpp"
#include "printer/port_writer.hpp"
#include "printer/printer.hpp"

namespace {

volatile std::sig_atomic_t cancelled = 0;

// CUPS cancels a job by sending SIGTERM; the delivery then cleans up.
extern "C" void on_terminate(int) { cancelled = 1; }

}  // namespace

int main(int argc, char** argv) {
  // Without arguments CUPS asks which devices the backend can reach: none to
  // offer, the queue is made only by our own set-up.
  if (argc == 1) return 0;
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);

  pellcove::Fd input(argc == 7 ? ::open(argv[6], O_RDONLY | O_CLOEXEC) : ::dup(STDIN_FILENO));
  if (!input) {
    std::perror("ERROR: cannot open the job");
    return 1;
  }
  pellcove::PortWriterHooks hooks;
  hooks.cancelled = [] { return cancelled != 0; };
  hooks.waiting = [] {
    std::fputs("INFO: Waiting for the previous document to be picked up\n", stderr);
  };
  // The queue's device address names the folder the set-up prepared.
  const char* device_uri = std::getenv("DEVICE_URI");
  const auto folder = device_uri ? pellcove::print_folder_of(device_uri)
                                 : std::optional(pellcove::machine_print_folder());
  if (!folder) {
    std::fprintf(stderr, "ERROR: the device address names no print folder: %s\n", device_uri);
    return 1;
  }
  const auto done = pellcove::deliver_print_job(input.get(), *folder, hooks);
  // What the intake could never take must not pass for printed: the job ends
  // cancelled, with the reason in its state, and the queue goes on.
  if (!done && done.error().text == pellcove::kJobNotPdf) {
    std::fputs(
        "ERROR: Not a PDF document (empty, or sent raw): the Pellcove printer takes only what "
        "is printed to it as a document\n",
        stderr);
    return CUPS_BACKEND_CANCEL;
  }
  if (!done) {
    std::fprintf(stderr, "ERROR: %s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
