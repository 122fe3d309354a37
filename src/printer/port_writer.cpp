#include "printer/port_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// The number after every waiting document's, and no less than the time in
// microseconds: a document printed later sorts later, also after the ones
// that have been taken (a take-over that fails gives its document back
// under its own name), unless the clock was set back with nothing waiting.
// Nothing when a waiting document has the last number there is.
std::optional<std::uint64_t> next_number(const std::vector<std::string>& names) {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t next = now.count() > 0 ? static_cast<std::uint64_t>(now.count()) : 1;
  for (const auto& name : names) {
    const auto order = print_order_of(name);
    if (!order) continue;
    if (*order == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    next = std::max(next, *order + 1);
  }
  return next;
}

// Gives the job file its waiting name. A link never replaces what has the
// name: a document waiting there is never lost, and another delivery into
// the same folder at the same time (another queue on our backend) only
// makes this one look again.
Result<std::string> publish(int folder, const std::string& job_name) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto names = entry_names(folder);
    if (!names) return fail("cannot list the account's folder: " + Error::from_errno(names.error()).text);
    const auto number = next_number(*names);
    if (!number) return fail("cannot put the job in place: no name comes after the last one waiting");
    std::string name = waiting_document_name(*number);
    if (::linkat(folder, job_name.c_str(), folder, name.c_str(), 0) == 0) return name;
    if (errno != EEXIST) return os_failure("cannot put the job in place");
  }
  return fail("cannot put the job in place: every name tried was taken");
}

}  // namespace

Result<std::string> deliver_print_job(int input, const std::filesystem::path& account_folder,
                                      const PortWriterHooks& hooks) {
  Fd folder(::open(account_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return os_failure("cannot open the folder " + account_folder.string());
  if (auto own = check_account_folder(folder.get(), ::geteuid()); !own) return fail(own.error());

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
  Result<std::string> published = fail(std::string());
  if (done) published = publish(folder.get(), *name);
  ::unlinkat(folder.get(), name->c_str(), 0);
  if (!done) return fail(done.error());
  if (published) ::fsync(folder.get());
  return published;
}

}  // namespace pellcove
