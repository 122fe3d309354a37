// Our CUPS backend, the device of the "Pellcove" queue. CUPS runs it once per
// job with the job as a PDF (on standard input, or in the file named by the
// sixth argument), as root, since its file is root's with mode 0700. It puts
// the job, under a name of its own, into the folder of the account that
// printed it (the second argument), under the print folder that the queue's
// device address names, where that account's program, and no other, picks
// it up; it never waits for that program.
#include <cups/backend.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/fd.hpp"
#include "printer/account_folder.hpp"
#include "printer/cups_printer.hpp"
#include "printer/port_writer.hpp"
#include "printer/printer.hpp"

namespace {

volatile std::sig_atomic_t cancelled = 0;

// CUPS cancels a job by sending SIGTERM; the delivery then cleans up.
extern "C" void on_terminate(int) { cancelled = 1; }

// A job that cannot reach its account ends cancelled, with the reason in its
// state (lpstat shows it), and the queue goes on to the next job.
int cancel_job(const std::string& reason) {
  std::fprintf(stderr, "ERROR: %s\n", reason.c_str());
  return CUPS_BACKEND_CANCEL;
}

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

  if (::geteuid() != 0) {
    std::fputs("ERROR: The Pellcove printer's backend must run as root (root's file, mode 0700): "
               "add the printer again\n",
               stderr);
    return CUPS_BACKEND_STOP;
  }
  const std::string user = argv[2];
  const auto account = pellcove::local_account_named(user);
  if (!account) {
    return cancel_job("No local account is named \"" + user +
                      "\": the Pellcove printer delivers a document only to the account on this "
                      "computer that printed it");
  }
  if (!pellcove::fits_as_folder_name(account->name)) {
    return cancel_job("The account name \"" + user + "\" cannot name a folder");
  }
  // The queue's device address names the folder the set-up prepared.
  const char* device_uri = std::getenv("DEVICE_URI");
  const auto folder = device_uri ? pellcove::print_folder_of(device_uri)
                                 : std::optional(pellcove::machine_print_folder());
  if (!folder) {
    std::fprintf(stderr, "ERROR: the device address names no print folder: %s\n", device_uri);
    return 1;
  }
  // CUPS's own copy of the job: opened while CUPS's spool may still be read.
  pellcove::Fd input(argc == 7 ? ::open(argv[6], O_RDONLY | O_CLOEXEC) : ::dup(STDIN_FILENO));
  if (!input) {
    std::perror("ERROR: cannot open the job");
    return 1;
  }
  {
    const pellcove::Fd top(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!top || ::fstat(top.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
      return cancel_job("The print folder " + folder->string() +
                        " is missing or not root's alone: add the Pellcove printer again");
    }
    const auto ready = pellcove::prepare_account_folder(top.get(), *account);
    if (!ready) {
      return cancel_job("No document can be delivered to " + account->name + ": " +
                        ready.error().text);
    }
    // Logged at CUPS's usual level: an administrator looks there for what a
    // renamed or removed account left waiting.
    if (!ready->empty()) {
      std::fprintf(stderr,
                   "WARNING: What had the name %s in the print folder was not that account's; it "
                   "is now %s/%s/%s, unopened\n",
                   account->name.c_str(), folder->c_str(),
                   std::string(pellcove::kSharedLeftoversName).c_str(), ready->c_str());
    }
  }
  // Nothing of the account's folder is opened or written as root.
  if (auto became = pellcove::become_account(*account); !became) {
    return cancel_job(became.error().text);
  }

  pellcove::PortWriterHooks hooks;
  hooks.cancelled = [] { return cancelled != 0; };
  // Never waits for the account's program: the document waits in the
  // account's folder, and the queue goes on to the next job, whoever's.
  const auto done = pellcove::deliver_print_job(input.get(), *folder / account->name, hooks);
  // What the intake could never take must not pass for printed: the job ends
  // cancelled, with the reason in its state, and the queue goes on.
  if (!done && done.error().text == pellcove::kJobNotPdf) {
    return cancel_job(
        "Not a PDF document (empty, or sent raw): the Pellcove printer takes only what is "
        "printed to it as a document");
  }
  if (!done) {
    std::fprintf(stderr, "ERROR: %s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
