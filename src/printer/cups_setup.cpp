#include "printer/cups_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/fd.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "printer/account_folder.hpp"
#include "printer/cups_ipp.hpp"
#include "printer/printer.hpp"

namespace pellcove {
namespace {

Failure<Error> cups_failure(const std::string& what) {
  return fail(what + ": " + cupsLastErrorString());
}

// An account's own folder, as the backend makes it: a folder named after a
// local account, owned by it and closed to others. Anything else under an
// account's name (made open in the shared folder of earlier versions, where
// any account could have put anything into it) is not kept as the account's.
bool is_account_folder(int top, const char* name) {
  if (!fits_as_folder_name(name)) return false;
  struct stat st {};
  if (::fstatat(top, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_mode & 077) != 0) {
    return false;
  }
  const auto account = local_account_named(name);
  return account && account->uid == st.st_uid;
}

Result<void> move_leftovers(int top) {
  auto place = open_leftovers(top);
  if (!place) return fail(place.error());
  // Listed first, moved after: a folder is not read while it changes.
  auto listed = entry_names(top);
  if (!listed) return fail("cannot list the print folder: " + Error::from_errno(listed.error()).text);
  std::vector<std::string> names;
  for (auto& name : *listed) {
    if (name == kSharedLeftoversName || is_account_folder(top, name.c_str())) continue;
    names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    if (auto moved = move_to_leftovers(top, place->get(), name); !moved) return fail(moved.error());
  }
  if (!names.empty()) {
    ::fsync(place->get());
    ::fsync(top);
  }
  return {};
}

}  // namespace

Result<void> prepare_print_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail("cannot create " + folder.parent_path().string() + ": " + ec.message());
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return os_failure("cannot create " + folder.string());
  }
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_failure("cannot open " + folder.string());
  // Closed to every account first: nothing new lands at the top meanwhile.
  if (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), 0755) != 0) {
    return os_failure("cannot make " + folder.string() + " root's");
  }
  if (auto moved = move_leftovers(fd.get()); !moved) return fail(moved.error());
  return {};
}

namespace {

// Root's with mode 0700: CUPS then runs it as root, and it becomes the
// account that printed each job. The copy is this process's own (root's),
// whoever owns the install it comes from: nothing CUPS runs stays writable
// by a user.
Result<void> put_backend_in_place(const CupsPlaces& places) {
  const Fd source(::open(places.backend_program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return os_failure("cannot open " + places.backend_program.string());
  struct stat st {};
  if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(places.backend_program.string() + " is not a program file");
  }
  const Fd folder(::open(places.backend_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return os_failure("cannot open " + places.backend_folder.string());

  const std::string name(kCupsBackendName);
  const std::string temporary = "." + name + ".tmp";
  ::unlinkat(folder.get(), temporary.c_str(), 0);
  Result<void> done;
  {
    const Fd target(::openat(folder.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!target) return os_failure("cannot create the backend");
    done = copy_all(source.get(), target.get());
    if (done && (::fchown(target.get(), 0, 0) != 0 || ::fchmod(target.get(), 0700) != 0)) {
      done = os_failure("cannot set up the backend");
    }
    if (done && ::fsync(target.get()) != 0) done = os_failure("cannot write the backend");
  }
  if (done && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    done = os_failure("cannot put the backend in place");
  }
  if (!done) ::unlinkat(folder.get(), temporary.c_str(), 0);
  return done;
}

Result<void> add_queue(http_t* http, const CupsPlaces& places) {
  auto request = queue_request(IPP_OP_CUPS_ADD_MODIFY_PRINTER, std::string(kPrinterName));
  ipp_t* r = request.get();
  const std::string device_uri = device_uri_for(places.print_folder);
  if (device_uri.empty()) return fail("cannot name " + places.print_folder.string() + " to CUPS");
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, device_uri.c_str());
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr,
               std::string(kPrinterName).c_str());
  ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
  ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
  // Documents printed here are the practice's clients' papers: the queue
  // stays on this workstation.
  ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-shared", 0);
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-op-policy", nullptr,
               places.op_policy.c_str());
  IppMessage response(
      cupsDoFileRequest(http, request.release(), "/admin/", places.ppd.c_str()));
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) return cups_failure("cannot create the queue");
  return {};
}

Result<void> set_queue_policy(http_t* http, const CupsPlaces& places) {
  auto request = queue_request(IPP_OP_CUPS_ADD_MODIFY_PRINTER, std::string(kPrinterName));
  ippAddString(request.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-op-policy", nullptr,
               places.op_policy.c_str());
  IppMessage response(cupsDoRequest(http, request.release(), "/admin/"));
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    return cups_failure("cannot give the queue the operation policy \"" + places.op_policy + "\"");
  }
  return {};
}

// A queue of ours takes jobs and prints them: a queue that a backend which
// could not run as root stopped holds its jobs until it is started again.
Result<void> start_queue(http_t* http) {
  for (const ipp_op_t operation : {IPP_OP_CUPS_ACCEPT_JOBS, IPP_OP_RESUME_PRINTER}) {
    auto request = queue_request(operation, std::string(kPrinterName));
    IppMessage response(cupsDoRequest(http, request.release(), "/admin/"));
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) return cups_failure("cannot start the queue");
  }
  return {};
}

// The queue's operation policy as CUPS holds it; empty when it cannot tell.
std::string queue_policy(http_t* http) {
  auto request = queue_request(IPP_OP_GET_PRINTER_ATTRIBUTES, std::string(kPrinterName));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
               nullptr, "printer-op-policy");
  IppMessage response(cupsDoRequest(http, request.release(), "/"));
  if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return {};
  const char* policy =
      ippGetString(ippFindAttribute(response.get(), "printer-op-policy", IPP_TAG_NAME), 0, nullptr);
  return policy ? policy : "";
}

std::string missing_policy(const CupsPlaces& places) {
  return "CUPS has no operation policy named \"" + places.op_policy +
         "\", which lets only the account that prints name itself as the job's user; without "
         "it any account could print in another's name. Add a <Policy " + places.op_policy +
         "> to cupsd.conf (Debian's own cupsd.conf has one), restart CUPS and run "
         "\"pellcove-printer-setup install\" again";
}

// Whether a queue's device is our backend.
bool uses_our_backend(std::string_view device_uri) {
  return device_uri.starts_with(kCupsBackendName) &&
         device_uri.substr(kCupsBackendName.size()).starts_with(':');
}

// The device address of the queue of our name, nothing when CUPS has no such
// queue; an error when it cannot tell.
Result<std::optional<std::string>> queue_device(http_t* http) {
  auto request = queue_request(IPP_OP_GET_PRINTER_ATTRIBUTES, std::string(kPrinterName));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
               nullptr, "device-uri");
  IppMessage response(cupsDoRequest(http, request.release(), "/"));
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<std::string>();
  if (!response || status > IPP_STATUS_OK_CONFLICTING) {
    return cups_failure("cannot ask for the queue");
  }
  const char* uri =
      ippGetString(ippFindAttribute(response.get(), "device-uri", IPP_TAG_URI), 0, nullptr);
  return std::optional<std::string>(uri ? uri : "");
}

Result<void> delete_queue(http_t* http) {
  auto request = queue_request(IPP_OP_CUPS_DELETE_PRINTER, std::string(kPrinterName));
  IppMessage response(cupsDoRequest(http, request.release(), "/admin/"));
  const ipp_status_t status = cupsLastError();
  if (status > IPP_STATUS_OK_CONFLICTING && status != IPP_STATUS_ERROR_NOT_FOUND) {
    return cups_failure("cannot delete the queue");
  }
  return {};
}

// True also when CUPS cannot tell: the backend then stays.
bool backend_in_use(http_t* http) {
  IppMessage request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
               nullptr, "device-uri");
  IppMessage response(cupsDoRequest(http, request.release(), "/"));
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return false;  // no queue at all
  if (!response || status > IPP_STATUS_OK_CONFLICTING) return true;
  for (ipp_attribute_t* attribute = ippFindAttribute(response.get(), "device-uri", IPP_TAG_URI);
       attribute;
       attribute = ippFindNextAttribute(response.get(), "device-uri", IPP_TAG_URI)) {
    const char* uri = ippGetString(attribute, 0, nullptr);
    if (uri && uses_our_backend(uri)) return true;
  }
  return false;
}

// Our queue with the policy, made when `make` and there is none, and then
// enabled and accepting jobs. CUPS may make the queue before it refuses an
// unknown policy: a queue this step made without the policy is taken away
// again, and a queue without it is never started.
Result<void> bring_queue_to_policy(http_t* http, const CupsPlaces& places, bool make) {
  const auto device = queue_device(http);
  if (!device) return fail(device.error());
  // An administrator's own queue of that name on another device stays as it is.
  if (*device && !uses_our_backend(**device)) return {};
  if (!*device && !make) return {};
  const bool made = !*device;
  auto done = made ? add_queue(http, places) : set_queue_policy(http, places);
  const std::string policy = queue_policy(http);
  if (policy == places.op_policy) return start_queue(http);
  if (made) (void)delete_queue(http);
  // No queue to ask: it could not be made at all, for the reason CUPS gave,
  // which names the policy when that was it.
  if (policy.empty() && !done && done.error().text.find("op-policy") == std::string::npos) {
    return done;
  }
  return fail(missing_policy(places) + (done ? "" : " (" + done.error().text + ")"));
}

}  // namespace

CupsPlaces cups_places_of(const std::filesystem::path& setup_program) {
  // The backend is built and installed beside the set-up program.
  return {setup_program.parent_path() / kBackendProgramName, PELLCOVE_CUPS_BACKEND_FOLDER,
          companion_of(setup_program, PELLCOVE_DATA_FROM_PROGRAMS, kPpdName),
          machine_print_folder()};
}

Result<void> install_cups_printer(const CupsPlaces& places) {
  // Run as root: never a file found relative to wherever it was started.
  for (const auto& file : {places.backend_program, places.ppd, places.print_folder}) {
    if (!file.is_absolute()) return fail("not an absolute path: " + file.string());
  }
  if (auto done = prepare_print_folder(places.print_folder); !done) return done;
  if (auto done = put_backend_in_place(places); !done) return done;
  auto http = connect_to_cups();
  if (!http) return cups_failure("cannot reach CUPS");
  // As with the port and the printer on Windows, a queue that exists is not
  // made again; ours only gets the policy.
  return bring_queue_to_policy(http.get(), places, true);
}

Result<void> upgrade_cups_printer(const CupsPlaces& places, const SetupWarning& warn) {
  if (!places.print_folder.is_absolute()) {
    return fail("not an absolute path: " + places.print_folder.string());
  }
  if (auto done = prepare_print_folder(places.print_folder); !done) return done;
  auto http = connect_to_cups();
  if (!http) {
    warn(std::string("CUPS could not be reached (") + cupsLastErrorString() +
         "): the Pellcove queue's operation policy was not checked; run "
         "\"pellcove-printer-setup install\" once CUPS runs");
    return {};
  }
  if (auto done = bring_queue_to_policy(http.get(), places, false); !done) warn(done.error().text);
  return {};
}

Result<void> remove_cups_printer(const CupsPlaces& places) {
  auto http = connect_to_cups();
  if (!http) return cups_failure("cannot reach CUPS");
  const auto device = queue_device(http.get());
  if (!device) return fail(device.error());
  // A queue of our name on another device is an administrator's own, which
  // the install left as it was: so does the removal.
  if (*device && uses_our_backend(**device)) {
    if (auto done = delete_queue(http.get()); !done) return done;
  }
  if (backend_in_use(http.get())) return {};
  const auto backend = places.backend_folder / std::string(kCupsBackendName);
  if (::unlink(backend.c_str()) != 0 && errno != ENOENT) {
    return os_failure("cannot delete " + backend.string());
  }
  return {};
}

Result<void> apply_setup_step(SetupStep step, const CupsPlaces& places, const SetupWarning& warn) {
  switch (step) {
    case SetupStep::install:
      return install_cups_printer(places);
    case SetupStep::remove:
      return remove_cups_printer(places);
    case SetupStep::upgrade:
      break;
  }
  return upgrade_cups_printer(places, warn);
}

}  // namespace pellcove
