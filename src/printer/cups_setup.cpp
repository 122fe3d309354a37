#include "printer/cups_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fd.hpp"
#include "printer/cups_ipp.hpp"
#include "printer/printer.hpp"

namespace pellcove {
namespace {

Failure<Error> cups_failure(const std::string& what) {
  return fail(what + ": " + cupsLastErrorString());
}

// The folder is shared by every local user, as on Windows, where every user
// may change what is in it: the intake, running as the user, takes away what
// the backend, running as CUPS's own user, put there.
Result<void> prepare_print_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail("cannot create " + folder.parent_path().string() + ": " + ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return os_failure("cannot create " + folder.string());
  }
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_failure("cannot open " + folder.string());
  if (::fchmod(fd.get(), 0777) != 0) return os_failure("cannot share " + folder.string());
  return {};
}

// Readable and runnable by all: CUPS then runs it as its own unprivileged
// user, never as root. The copy is this process's own (root's), whoever owns
// the install it comes from: nothing CUPS runs stays writable by a user.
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
    if (done && ::fchmod(target.get(), 0755) != 0) done = os_failure("cannot set up the backend");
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
  IppMessage response(
      cupsDoFileRequest(http, request.release(), "/admin/", places.ppd.c_str()));
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) return cups_failure("cannot create the queue");
  return {};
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
  // As with the port and the printer on Windows: what exists is not redone.
  const auto device = queue_device(http.get());
  if (!device) return fail(device.error());
  if (*device) return {};
  return add_queue(http.get(), places);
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

Result<void> apply_setup_step(SetupStep step, const CupsPlaces& places) {
  return step == SetupStep::install ? install_cups_printer(places) : remove_cups_printer(places);
}

}  // namespace pellcove
