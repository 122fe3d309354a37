/*
 * Builds the IPP requests and device addresses that the desktop and the set-up program share,
 * finds the set-up program beside the running one, and runs it with administrator rights.
 * CupsPrinter asks CUPS directly whether the queue exists. It hands install and remove to its
 * PrinterSetup, which ElevatedHelper carries out by spawning the set-up program and reading its
 * exit status.
 */
#include "printer/cups_printer.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "printer/cups_ipp.hpp"

extern char** environ;

namespace pellcove {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

// Gives the child's exit code. Gives nothing when it could not be spawned, when waiting failed, or
// when it ended without exiting normally, for example killed by a signal.
std::optional<int> run_and_wait(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  // The strings stay alive for the whole call because `command` is held by reference; posix_spawn
  // only needs char pointers.
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  // argv[0] must be a full path: posix_spawn does no PATH search.
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  int status = 0;
  // Retried on EINTR, so a signal arriving while the administrator prompt is open does not count
  // as failure.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace

CupsConnection connect_to_cups() {
  return CupsConnection(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                                     cupsEncryption(), 1, 30000, nullptr));
}

IppMessage queue_request(ipp_op_t operation, const std::string& name) {
  char uri[HTTP_MAX_URI];
  // The queue's name is encoded into the path of a localhost address, as in "/printers/Pellcove".
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   "/printers/%s", name.c_str());
  IppMessage request(ippNewRequest(operation));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

std::string_view setup_step_name(SetupStep step) {
  switch (step) {
    case SetupStep::install:
      return "install";
    case SetupStep::remove:
      return "remove";
    case SetupStep::upgrade:
      // Falls through to the final return, so every enumerator yields a name.
      break;
  }
  return "upgrade";
}

std::optional<SetupStep> setup_step_named(std::string_view name) {
  // Tries each step's name in turn; any other text, the empty one included, gives nothing.
  for (auto step : {SetupStep::install, SetupStep::remove, SetupStep::upgrade}) {
    if (setup_step_name(step) == name) return step;
  }
  return std::nullopt;
}

std::string device_uri_for(const std::filesystem::path& print_folder) {
  char uri[HTTP_MAX_URI];
  if (httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, std::string(kCupsBackendName).c_str(),
                      nullptr, nullptr, 0, print_folder.c_str()) < HTTP_URI_STATUS_OK) {
    return {};
  }
  return uri;
}

std::optional<std::filesystem::path> print_folder_of(std::string_view device_uri) {
  // Matched whole before parsing, since this address names no folder of its own.
  if (device_uri == std::string(kCupsBackendName) + ":/") return machine_print_folder();
  char scheme[HTTP_MAX_URI], user[HTTP_MAX_URI], host[HTTP_MAX_URI], resource[HTTP_MAX_URI];
  int port = 0;
  const std::string uri(device_uri);
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  // Only our scheme counts, with no user or host; a resource that is only "/" names no folder.
  if (kCupsBackendName != scheme || *user || *host) return std::nullopt;
  const std::string_view folder = resource;
  if (!folder.starts_with('/') || folder == "/") return std::nullopt;
  return std::filesystem::path(folder);
}

std::filesystem::path own_program() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : program;
}

std::filesystem::path companion_of(const std::filesystem::path& program,
                                   const std::filesystem::path& install_relative,
                                   std::string_view name) {
  const auto folder = program.parent_path();
  const auto installed = (folder / install_relative / name).lexically_normal();
  const auto beside = folder / name;
  std::error_code ec;
  // The installed place wins whenever it exists; errors from exists read as missing.
  if (!std::filesystem::exists(installed, ec) && std::filesystem::exists(beside, ec)) return beside;
  return installed;
}

std::filesystem::path setup_program_of(const std::filesystem::path& program) {
  return companion_of(program, PELLCOVE_PROGRAMS_FROM_BIN, kSetupProgramName);
}

bool ElevatedHelper::run(SetupStep step) {
  // A relative path is refused, so a helper built from an unreadable own_program() is never run.
  if (!helper_.is_absolute()) return false;
  std::vector<std::string> command;
  // Not root: argv becomes pkexec, helper, step name; as root the helper runs directly.
  if (::geteuid() != 0) command.emplace_back(kPkexec);
  command.push_back(helper_.string());
  command.emplace_back(setup_step_name(step));
  return run_and_wait(command) == 0;
}

bool cups_queue_exists() {
  auto http = connect_to_cups();
  if (!http) return false;
  auto request = queue_request(IPP_OP_GET_PRINTER_ATTRIBUTES, std::string(kPrinterName));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
               nullptr, "printer-name");
  // release() hands the request to cupsDoRequest; any status up to OK_CONFLICTING counts as the
  // queue existing.
  IppMessage response(cupsDoRequest(http.get(), request.release(), "/"));
  return response && ippGetStatusCode(response.get()) <= IPP_STATUS_OK_CONFLICTING;
}

Result<void> CupsPrinter::run(SetupStep step) {
  // A missing setup and a failed step give the same message.
  if (!setup_ || !setup_->run(step)) return fail(std::string(kPrinterSetupFailed));
  return {};
}

std::shared_ptr<PrinterSystem> make_printer_system() {
  return std::make_shared<CupsPrinter>(
      std::make_shared<ElevatedHelper>(setup_program_of(own_program())));
}

}  // namespace pellcove
