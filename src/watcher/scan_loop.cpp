/*
 * Runs the scanner on a detached thread named "scanner", building a Scanner from the shared app
 * state and running scan_loop with default timing until the process ends.
 */
#include <thread>

#include "core/thread_name.hpp"
#include "watcher/scanner.hpp"

namespace pellcove {

void spawn_scan_loop(std::shared_ptr<AppState> state, OutcomeCallbacks callbacks) {
  // Runs until the process ends.
  std::thread([state = std::move(state), callbacks = std::move(callbacks)]() mutable {
    name_this_thread("scanner");
    Scanner scanner(scanner_services(state, std::move(callbacks)));
    // A default-constructed stop_token can never be requested, so the loop ends only with the
    // process.
    scan_loop(std::move(state), scanner, ScanTiming{}, std::stop_token{});
  }).detach();
}

}  // namespace pellcove
