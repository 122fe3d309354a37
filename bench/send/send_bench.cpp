// Sending at scale, measured against the local service:
//
//   pellcove_send_bench pass-rate [ROUNDS [SERVER]] [--latency MS] [--ledger N]
//       200 scans of 100 KB sent by one scanner pass beside an empty ledger
//       and beside an N-entry ledger (default 100,000), and posted by one
//       curl process to the same server; the three alternate, ROUNDS times
//       (default 3). The server is a local service in this process, whose
//       every reply waits MS milliseconds more (default 0: a service far
//       away), or SERVER: the program pellcove-local-service started with
//       --device-token bench-device-token.
//   pellcove_send_bench held ENTRIES
//       the memory the scanner's ledger holds between passes beside a ledger
//       of ENTRIES, resident and as counted, after its read and a fold.
//   pellcove_send_bench token SERVER DEVICE-TOKEN
//       prints an access token, for a curl reference.
//   pellcove_send_bench upload SERVER DEVICE-TOKEN FILE DIGEST
//       uploads FILE once as the scanner does after its fingerprint DIGEST:
//       streamed, hashed while sent.
//   pellcove_send_bench growth [FILES] [--keyring]
//       the heap this process keeps per sent file: FILES scans (default
//       4,000) sent by the scanner to a local service in a process of its
//       own, each outcome through the program's callbacks to a page that
//       asks for the state at every event, the heap in use taken after a
//       quarter, half and all of them; beside it, in the same run, what a
//       ledger alone keeps per entry for as many entries. With --keyring the
//       device token is read from the desktop's Secret Service, as the
//       program reads it at every pass and every state (run it under
//       tools/with-session.sh); else from memory.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../ledger_file.hpp"
#include "api/api_client.hpp"
#include "app/bridge.hpp"
#include "app/outcomes.hpp"
#include "app/pause_language.hpp"
#include "core/sha256.hpp"
#include "local_service.hpp"
#include "platform/app_handle.hpp"
#include "platform/credential_store.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "platform/notifier.hpp"
#include "watcher/filing.hpp"
#include "watcher/ledger.hpp"
#include "watcher/scanner.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kClient = "3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01";
constexpr const char* kDevice = "bench-device-token";
constexpr int kFiles = 200;
constexpr std::size_t kFileSize = 100 * 1000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `count` scans of fresh random content in `folder`, named from "scan-FIRST.pdf"
// on and written 10 s ago so that they are settled.
std::vector<fs::path> write_scans(const fs::path& folder, std::mt19937_64& random, int first = 0,
                                  int count = kFiles, std::size_t size = kFileSize) {
  fs::create_directories(folder);
  std::vector<fs::path> paths;
  std::string bytes(size, '\0');
  const auto past = std::chrono::system_clock::now() - std::chrono::seconds(10);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(past.time_since_epoch()).count();
  const timespec times[2] = {{0, UTIME_OMIT}, {since_epoch / 1'000'000'000, since_epoch % 1'000'000'000}};
  for (int i = first; i < first + count; ++i) {
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + at, &word, 8);
    }
    const auto path = folder / ("scan-" + std::to_string(i) + ".pdf");
    std::ofstream(path, std::ios::binary) << bytes;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    paths.push_back(path);
  }
  // Scans arrive long before they are sent: none of their writing is left
  // for the pass's first synced append to flush.
  ::sync();
  return paths;
}

void write_ledger(const fs::path& app_dir, int entries) {
  fs::remove_all(app_dir);
  fs::create_directories(app_dir);
  if (entries > 0) bench::write_ledger_file(app_dir / kLedgerFileName, entries);
}

// Resident memory of this process, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What the scanner holds between passes beside a ledger of `entries`: the
// ledger is written by a child process, so that none of its making stays in
// this one's memory; then read, and folded once as after a send.
int held(int entries) {
  char pattern[] = "/tmp/pellcove-held-bench.XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path app_dir = pattern;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    bench::write_ledger_file(app_dir / kLedgerFileName, entries);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto before = resident_bytes();
  {
    SentLedger ledger(app_dir);
    const auto start = Clock::now();
    (void)ledger.refresh();
    const double read = seconds(Clock::now() - start);
    const auto after_read = resident_bytes();
    (void)ledger.enter(sha256_hex("one more"), bench::kEnteredAt);
    const auto fold_start = Clock::now();
    const bool folded = ledger.fold();
    const double fold = seconds(Clock::now() - fold_start);
    const auto after_fold = resident_bytes();
    std::printf("entries %d: file %.1f MB; read %.3f s, fold %.3f s%s; held %.1f MB (counted), resident +%.1f MB "
                "after the read, +%.1f MB after the fold\n",
                entries, static_cast<double>(fs::file_size(app_dir / kLedgerFileName)) / 1e6, read, fold,
                folded ? "" : " (failed)", static_cast<double>(ledger.held_bytes()) / 1e6,
                (static_cast<double>(after_read) - static_cast<double>(before)) / 1e6,
                (static_cast<double>(after_fold) - static_cast<double>(before)) / 1e6);
  }
  fs::remove_all(app_dir);
  return 0;
}

struct PassFigures {
  double rate = 0;        // files a second, from the first upload's start to the last's
  double load = 0;        // from the pass's start to the first upload (listing, ledger load, first digest)
  double fold = 0;        // the end-of-pass replacement of "sent.json" and removal of the journal
};

PassFigures scanner_pass(const std::shared_ptr<ApiClient>& api, const fs::path& root, int ledger_entries,
                         std::mt19937_64& random) {
  const auto app_dir = root / "app";
  const auto in = root / "in";
  write_ledger(app_dir, ledger_entries);
  fs::remove_all(in);
  write_scans(in, random);

  std::vector<Clock::time_point> starts, ends, appended;
  Clock::time_point fold_start, fold_end;
  ScannerServices services;
  services.app_dir = app_dir;
  services.runtime = std::make_shared<RuntimeState>();
  services.clock = std::make_shared<SystemClock>();
  // As the program's scanner uploads, with the moment each upload starts.
  services.upload = [&](const std::string& token, const std::string& client, std::string_view name,
                        OpenedFile file, const std::string& digest) {
    starts.push_back(Clock::now());
    auto result = upload_document(*api, token, client, std::move(file), name, digest);
    ends.push_back(Clock::now());
    return result;
  };
  services.clear_session = [] {};
  services.ledger_step = [&](LedgerStep step) {
    if (step == LedgerStep::appended) appended.push_back(Clock::now());
    if (step == LedgerStep::folding) fold_start = Clock::now();
    if (step == LedgerStep::journal_emptied) fold_end = Clock::now();
  };
  services.callbacks = {[](const ActivityEntry&) {}, [](const std::string&) {}};
  Scanner scanner(std::move(services));
  const std::vector<WatchedFolder> folders = {{in.string(), kClient, "Bench"}};
  (void)scanner.pass(folders, kDevice);  // first sighting: sizes only
  const auto pass_start = Clock::now();
  (void)scanner.pass(folders, kDevice);
  if (starts.size() != static_cast<std::size_t>(kFiles)) {
    std::cerr << "only " << starts.size() << " uploads\n";
    std::exit(1);
  }
  double up = 0, journal = 0, rest = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    up += seconds(ends[i] - starts[i]);
    journal += seconds(appended[i] - ends[i]);
    if (i + 1 < starts.size()) rest += seconds(starts[i + 1] - appended[i]);
  }
  const double files = static_cast<double>(starts.size());
  std::printf("       ledger of %d: per file %.3f ms upload, %.3f ms synced journal append, %.3f ms the rest\n",
              ledger_entries, up / files * 1e3, journal / files * 1e3, rest / files * 1e3);
  return {(kFiles - 1) / seconds(starts.back() - starts.front()), seconds(starts.front() - pass_start),
          seconds(fold_end - fold_start)};
}

// One curl process posting the files one after another on one connection.
double curl_rate(const std::string& server, const std::string& access, const fs::path& root,
                 std::mt19937_64& random) {
  const auto paths = write_scans(root / "curl", random);
  const auto config = root / "curl.config";
  {
    std::ofstream out(config);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) out << "next\n";
      out << "url = \"" << server << "/api/v1/clients/" << kClient << "/documents\"\n"
          << "header = \"Authorization: Bearer " << access << "\"\n"
          << "header = \"x-kelvo-csrf: 1\"\n"
          << "form = \"file=@" << paths[i].string() << ";type=application/pdf\"\n"
          << "output = \"/dev/null\"\nsilent\nfail\n";
    }
  }
  const auto start = Clock::now();
  const std::string command = "curl -K '" + config.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::cerr << "curl failed\n";
    std::exit(1);
  }
  return kFiles / seconds(Clock::now() - start);
}

// Against `server` (a local service program started with
// --device-token bench-device-token), or one started in this process.
int pass_rate(int rounds, const std::string& external_server, int latency_ms, int big_ledger) {
  std::optional<local_service::LocalService> in_process;
  if (external_server.empty()) {
    in_process.emplace();
    in_process->add_device_token(kDevice);
    in_process->set_echo(false);
    in_process->set_latency(std::chrono::milliseconds(latency_ms));
  } else if (latency_ms != 0) {
    std::cerr << "--latency needs the service in this process\n";
    return 2;
  }
  const std::string server = in_process ? in_process->server_url() : external_server;
  const auto clear_log = [&] {
    if (in_process) in_process->clear_log();
  };
  auto api = make_api_client(server);
  auto access = access_token(*api, kDevice);
  if (!access) return 1;
  char pattern[] = "/tmp/pellcove-send-bench.XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  std::mt19937_64 random(7);
  std::printf("added service latency %d ms\n", latency_ms);
  std::printf("round  empty ledger (files/s, load s, fold s)  %d entries (files/s, load s, fold s)  curl (files/s)\n",
              big_ledger);
  for (int round = 1; round <= rounds; ++round) {
    // The two ledgers take turns going first.
    PassFigures empty, big;
    for (const int entries : round % 2 == 1 ? std::array{0, big_ledger} : std::array{big_ledger, 0}) {
      (entries == 0 ? empty : big) = scanner_pass(api, root, entries, random);
      clear_log();
    }
    const double curl = curl_rate(server, access.value(), root, random);
    clear_log();
    std::printf("%5d  %8.1f %8.3f %8.3f                   %8.1f %8.3f %8.3f                      %8.1f\n", round,
                empty.rate, empty.load, empty.fold, big.rate, big.load, big.fold, curl);
    std::fflush(stdout);
  }
  fs::remove_all(root);
  return 0;
}

// ---- growth: what the program keeps per sent file ----

// The heap in use: every arena's allocated bytes and the blocks mapped on
// their own, as glibc counts them.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A local service in a child process, so that what it keeps of every upload
// stays out of this process's heap. Started before this process has any
// thread; it ends when this process closes its end of the control pipe.
struct ServiceProcess {
  pid_t pid = -1;
  int control = -1;
  std::string url;
};

std::optional<ServiceProcess> start_service_process() {
  int address[2];
  int control[2];
  if (::pipe(address) != 0 || ::pipe(control) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(address[0]);
    ::close(control[1]);
    auto* service = new local_service::LocalService();  // lives until _exit
    service->add_device_token(kDevice);
    service->set_echo(false);
    const std::string url = service->server_url();
    if (::write(address[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) ::_exit(1);
    ::close(address[1]);
    char byte = 0;
    while (::read(control[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(address[1]);
  ::close(control[0]);
  ServiceProcess process{pid, control[1], {}};
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(address[0], buffer, sizeof buffer)) > 0) process.url.append(buffer, static_cast<std::size_t>(got));
  ::close(address[0]);
  if (process.url.empty()) return std::nullopt;
  return process;
}

// The main page as the program sees it: at every event it asks for the state,
// which the shell answers with the whole reply.
class PageStandIn final : public AppHandle {
 public:
  explicit PageStandIn(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  void show_main_window() override {}
  void open_binder_window() override {}
  void emit(std::string_view event, std::optional<std::string> payload_json) override {
    if (event == kEventActivity && payload_json && payload_json->find("\"sent\"") != std::string::npos) ++sent_;
    (void)reply_envelope(get_state(*state_));
  }
  int sent() const { return sent_; }

 private:
  std::shared_ptr<AppState> state_;
  int sent_ = 0;
};

class SilentNotifier final : public Notifier {
 public:
  void notify(const std::string&, const std::string&) override {}
};

constexpr int kGrowthBatch = 200;
constexpr std::size_t kGrowthFileSize = 20 * 1000;

struct Marks {
  std::array<int, 3> at{};            // sends (or entries) when each was taken
  std::array<std::size_t, 3> heap{};  // heap in use then
  std::array<std::size_t, 3> held{};  // what the ledger counts then (the reference only)
  double per_item(const std::array<std::size_t, 3>& bytes) const {
    return (static_cast<double>(bytes[2]) - static_cast<double>(bytes[0])) / (at[2] - at[0]);
  }
};

int growth(const ServiceProcess& service, int files, bool keyring) {
  char pattern[] = "/tmp/pellcove-growth-bench.XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  const fs::path in = root / "in";
  fs::create_directories(in);
  const std::array<int, 3> marks = {files / 4, files / 2, files};

  Marks program;
  {
    auto state = std::make_shared<AppState>();
    state->app_dir = root / "app";
    Config config;
    config.server = service.url;
    config.folders = {{in.string(), kClient, "Bench"}};
    state->config = std::make_shared<Locked<Config>>(std::move(config));
    state->runtime = std::make_shared<RuntimeState>();
    state->api = make_api_client(service.url);
    state->credentials = keyring ? make_secret_service_store() : make_memory_credential_store();
    if (!state->credentials->write(kDevice)) {
      std::cerr << "the device token cannot be stored" << (keyring ? " (no keyring? run under tools/with-session.sh)" : "")
                << "\n";
      return 1;
    }
    auto page = std::make_shared<PageStandIn>(state);
    Scanner scanner(scanner_services(state, make_outcome_callbacks(state, page, std::make_shared<SilentNotifier>())));
    std::mt19937_64 random(11);
    std::size_t mark = 0;
    for (int written = 0; written < files; written += kGrowthBatch) {
      (void)write_scans(in, random, written, kGrowthBatch, kGrowthFileSize);
      // The first pass notes the sizes, the second sends; each reads the
      // token at its gate, as the program's loop does.
      for (int pass = 0; pass < 2; ++pass) {
        if (auto input = pass_gate(*state->config, *state->credentials)) {
          (void)scanner.pass(input->folders, input->device_token);
        }
      }
      if (page->sent() != written + kGrowthBatch) {
        std::cerr << "only " << page->sent() << " of " << written + kGrowthBatch << " files sent\n";
        return 1;
      }
      // Filed files are never looked at again: only the disk holds them.
      fs::remove_all(in / kSentFolderName);
      if (mark < marks.size() && page->sent() >= marks[mark]) {
        program.at[mark] = page->sent();
        program.heap[mark] = heap_in_use();
        ++mark;
      }
    }
  }

  // The reference: a ledger alone, entering as many digests as the scanner
  // sent, batch by batch and folding when due, as the scanner's passes do.
  Marks ledger;
  {
    SentLedger reference(root / "reference");
    std::size_t mark = 0;
    for (int entered = 0; entered < files;) {
      (void)reference.refresh();
      for (int i = 0; i < kGrowthBatch; ++i, ++entered) {
        (void)reference.enter(sha256_hex("entry " + std::to_string(entered)),
                              format_local_rfc3339(std::chrono::system_clock::now()));
      }
      if (reference.fold_due()) (void)reference.fold();
      if (mark < marks.size() && entered >= marks[mark]) {
        ledger.at[mark] = entered;
        ledger.heap[mark] = heap_in_use();
        ledger.held[mark] = reference.held_bytes();
        ++mark;
      }
    }
  }
  fs::remove_all(root);

  std::printf("%d scans of %zu KB sent by the scanner to the local service (its own process), the token read "
              "from %s\n",
              files, kGrowthFileSize / 1000, keyring ? "the desktop's Secret Service" : "memory");
  std::printf("heap in use after %d, %d and %d sends: %zu, %zu and %zu bytes\n", program.at[0], program.at[1],
              program.at[2], program.heap[0], program.heap[1], program.heap[2]);
  std::printf("a ledger alone after %d, %d and %d entries: heap %zu, %zu and %zu bytes; counted by the ledger %zu, "
              "%zu and %zu bytes\n",
              ledger.at[0], ledger.at[1], ledger.at[2], ledger.heap[0], ledger.heap[1], ledger.heap[2],
              ledger.held[0], ledger.held[1], ledger.held[2]);
  const double per_file = program.per_item(program.heap);
  const double per_entry = ledger.per_item(ledger.heap);
  std::printf("per sent file, from %d to %d sends: %.0f bytes of heap; the ledger alone per entry: %.0f bytes of heap "
              "(%.0f counted); beyond the ledger: %.0f bytes per file\n",
              program.at[0], program.at[2], per_file, per_entry, ledger.per_item(ledger.held), per_file - per_entry);
  return 0;
}

}  // namespace
}  // namespace pellcove

int main(int argc, char** argv) {
  using namespace pellcove;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pass-rate") {
    std::vector<std::string> positional;
    int latency_ms = 0;
    int ledger = 100'000;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--latency" && i + 1 < argc) {
        latency_ms = std::atoi(argv[++i]);
      } else if (arg == "--ledger" && i + 1 < argc) {
        ledger = std::atoi(argv[++i]);
      } else {
        positional.push_back(arg);
      }
    }
    return pass_rate(positional.empty() ? 3 : std::atoi(positional[0].c_str()),
                     positional.size() > 1 ? positional[1] : "", latency_ms, ledger);
  }
  if (mode == "held" && argc == 3) return held(std::atoi(argv[2]));
  if (mode == "token" && argc == 4) {
    auto api = make_api_client(argv[2]);
    auto access = access_token(*api, argv[3]);
    if (!access) return 1;
    std::cout << access.value() << '\n';
    return 0;
  }
  if (mode == "upload" && argc == 6) {
    auto api = make_api_client(argv[2]);
    const auto sent = upload_document(*api, argv[3], kClient, argv[4], "scan.pdf", std::string(argv[5]));
    if (!sent) std::cerr << sent.error().text << '\n';
    return sent ? 0 : 1;
  }
  if (mode == "growth") {
    int files = 4000;
    bool keyring = false;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--keyring") {
        keyring = true;
      } else {
        files = std::atoi(argv[i]);
      }
    }
    if (files < 4 * kGrowthBatch || files % kGrowthBatch != 0) {
      std::cerr << "FILES: a multiple of " << kGrowthBatch << ", at least " << 4 * kGrowthBatch << "\n";
      return 2;
    }
    // Before any thread of this process starts.
    const auto service = start_service_process();
    if (!service) return 1;
    const int result = growth(*service, files, keyring);
    ::close(service->control);
    int status = 0;
    ::waitpid(service->pid, &status, 0);
    return result;
  }
  std::cerr << "usage: pellcove_send_bench pass-rate [ROUNDS [SERVER]] [--latency MS] [--ledger N] | held ENTRIES | token SERVER DEVICE-TOKEN | upload SERVER DEVICE-TOKEN FILE DIGEST | growth [FILES] [--keyring]\n";
  return 2;
}
