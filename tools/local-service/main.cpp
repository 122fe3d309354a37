// The local stand-in service as a program, for end-to-end runs and demos:
//
//   pellcove-local-service [--port N] [--code PAIRING-CODE] [--device-token TOKEN]
//                          [--token-lifetime SECONDS] [--latency MS] [--hold-session]
//                          [--commands] [--quiet]
//
// Point the program's `server` setting at the printed address and pair with
// the printed code. It serves the demo practice (demo_practice.hpp): the
// Binder shows its clients' slips for 2024 and 2023 with their page images,
// and the hand-off writes their slip packages and GIFI exports. Runs until
// interrupted. --latency holds every answer back that many milliseconds, as
// a service far away would. --hold-session takes every session exchange and
// never answers it, as a firewall that drops packets or a proxy in front of
// a service that is down would; everything else is answered as usual.
// --commands takes commands from standard input, one a line, for tests that
// change the service while the program runs: "expire-access-tokens" (as a
// service that forgot them, or whose clock went on while the workstation
// slept), "revoke-tokens" (the device is revoked too) and "fail-upload" (the
// next upload is answered 503). Each is acknowledged with "ok: " and the
// command on standard output; the service stops when the input ends.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "local_service.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

int usage() {
  std::cerr << "usage: pellcove-local-service [--port N] [--code PAIRING-CODE] "
               "[--device-token TOKEN] [--token-lifetime SECONDS] [--latency MS] "
               "[--hold-session] [--commands] [--quiet]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellcove::local_service;
  Options options;
  std::string device_token;
  bool quiet = false;
  bool hold_session = false;
  bool commands = false;
  long long latency_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--code" && has_value) {
      options.pairing_code = argv[++i];
    } else if (arg == "--device-token" && has_value) {
      device_token = argv[++i];
    } else if (arg == "--token-lifetime" && has_value) {
      options.token_lifetime_seconds = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--latency" && has_value) {
      latency_ms = std::atoll(argv[++i]);
      if (latency_ms < 0) return usage();
    } else if (arg == "--hold-session") {
      hold_session = true;
    } else if (arg == "--commands") {
      commands = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      return usage();
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    LocalService service(options);
    if (!device_token.empty()) service.add_device_token(device_token);
    service.set_echo(!quiet);
    service.set_latency(std::chrono::milliseconds(latency_ms));
    if (hold_session) service.script({"POST", std::string(kApiPrefix) + "/devices/session", Reply::held()});
    std::cout << "Pellcove local service at " << service.server_url() << "  (pairing code "
              << options.pairing_code << ")" << std::endl;
    if (commands) {
      std::string line;
      while (!stop_requested && std::getline(std::cin, line)) {
        if (line == "expire-access-tokens") {
          service.expire_access_tokens();
        } else if (line == "revoke-tokens") {
          service.revoke_all_tokens();
        } else if (line == "fail-upload") {
          service.script({"POST", std::string(kApiPrefix) + "/clients/*", Reply::error(503, "unavailable"), 0, 1});
        } else {
          std::cout << "unknown command: " << line << std::endl;
          continue;
        }
        std::cout << "ok: " << line << std::endl;
      }
      return 0;
    }
    while (!stop_requested) pause();
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
