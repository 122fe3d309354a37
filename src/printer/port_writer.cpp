#include "printer/port_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>

#include "core/fd.hpp"
#include "printer/account_folder.hpp"
#include "printer/printer.hpp"

namespace pellcove {
namespace {

// A name nothing else has: a job file an earlier run left, cut short, is
// never written into.
Result<std::string> create_job_file(int folder, Fd& file) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".pellcove-job-" + std::to_string(random()) + ".tmp";
    const int fd =
        ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file = Fd(fd);
      return name;
    }
    if (errno != EEXIST) return os_failure("cannot create the job file");
  }
  return fail("cannot create the job file: every name tried was taken");
}

// Gives the job file the port file's name; a link never replaces what is
// there, so a document still waiting for the intake is never lost.
Result<void> publish(int folder, const std::string& job_name, const PortWriterHooks& hooks) {
  const std::string port(kPortFileName);
  bool told = false;
  for (;;) {
    if (::linkat(folder, job_name.c_str(), folder, port.c_str(), 0) == 0) return {};
    if (errno != EEXIST) return os_failure("cannot put the job in place");
    if (!told) {
      hooks.waiting();
      told = true;
    }
    if (hooks.cancelled()) return fail("the job was cancelled");
    std::this_thread::sleep_for(hooks.poll_interval);
  }
}

}  // namespace

Result<void> deliver_print_job(int input, const std::filesystem::path& account_folder,
                               const PortWriterHooks& hooks) {
  Fd folder(::open(account_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return os_failure("cannot open the folder " + account_folder.string());
  if (auto own = check_account_folder(folder.get(), ::geteuid()); !own) return own;

  Fd file;
  auto name = create_job_file(folder.get(), file);
  if (!name) return fail(name.error());
  Result<void> done = copy_all(input, file.get(), hooks.cancelled);
  if (done) {
    const auto pdf = begins_as_pdf(file.get());
    if (!pdf) done = fail("cannot read the job file: " + Error::from_errno(pdf.error()).text);
    if (pdf && !*pdf) done = fail(std::string(kJobNotPdf));
  }
  // The account's alone, whatever the umask CUPS left.
  if (done && ::fchmod(file.get(), 0600) != 0) done = os_failure("cannot close the job file to others");
  if (done && ::fsync(file.get()) != 0) done = os_failure("cannot write the job file");
  if (done && ::close(file.release()) != 0) done = os_failure("cannot write the job file");
  if (done) done = publish(folder.get(), *name, hooks);
  ::unlinkat(folder.get(), name->c_str(), 0);
  if (done) ::fsync(folder.get());
  return done;
}

}  // namespace pellcove
