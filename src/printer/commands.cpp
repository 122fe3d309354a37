#include "printer/commands.hpp"

#include <exception>
#include <future>

#include "printer/printer.hpp"

namespace pellcove {
namespace {

// The set-up may sit at the administrator prompt for as long as the user
// likes; it runs on a thread of its own and the command's task only waits for
// it.
CommandReply on_blocking_thread(CommandReply (*task)(const PrinterServices&),
                                const PrinterServices& printer) {
  try {
    return std::async(std::launch::async, task, printer).get();
  } catch (const std::exception& failure) {
    return fail(failure.what());
  } catch (...) {
    return fail("the printer task failed");
  }
}

}  // namespace

CommandReply printer_status(PrinterServices& printer) {
  return on_blocking_thread(printer_status_task, printer);
}

CommandReply install_printer(PrinterServices& printer) {
  return on_blocking_thread(install_printer_task, printer);
}

CommandReply remove_printer(PrinterServices& printer) {
  return on_blocking_thread(remove_printer_task, printer);
}

}  // namespace pellcove
