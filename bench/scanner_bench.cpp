// Costs of the scanner: digest throughput against the openssl tool, a pass
// that finds nothing to send beside a large ledger, a pass that sends one
// file beside ledgers of every size, the ledger's read against the JSON
// reader's own speed, and a pass over a folder full of files it never takes.
//
// The 1 GiB file for the digest is made once at PELLCOVE_BENCH_FILE (default
// /tmp/pellcove-bench-1g.bin) and kept for later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "core/regular_file.hpp"
#include "ledger_file.hpp"
#include "watcher/digest.hpp"
#include "watcher/ledger.hpp"
#include "watcher/scanner.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::kEnteredAt;
using bench::write_ledger_file;

constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::int64_t kGiBSigned = std::int64_t{1} << 30;

fs::path big_file() {
  const char* env = std::getenv("PELLCOVE_BENCH_FILE");
  const fs::path path = env ? env : "/tmp/pellcove-bench-1g.bin";
  std::error_code ec;
  if (fs::file_size(path, ec) == kGiB) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t written = 0; written < kGiB; written += block.size() * sizeof block[0]) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof block[0]));
  }
  return path;
}

// Runs `read` over the 1 GiB file; anything it gives that converts to false
// is a failure.
template <class Read>
void over_big_file(benchmark::State& state, Read read) {
  const auto path = big_file();
  for (auto _ : state) {
    if (!read(path)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * kGiBSigned);
}

// The fingerprint the scanner takes of every settled file.
void BM_DigestFile1GiB(benchmark::State& state) { over_big_file(state, digest_file); }
BENCHMARK(BM_DigestFile1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The single-core SHA-256 ceiling, as `openssl speed -evp sha256 -bytes
// 1048576` measures it: one 1 MiB buffer that stays in the cache, hashed
// again and again, nothing read.
void BM_Sha256InCache1MiB(benchmark::State& state) {
  const std::string buffer(std::size_t{1} << 20, 'x');
  for (auto _ : state) {
    Sha256 sha;
    sha.update(buffer);
    benchmark::DoNotOptimize(sha.finish_hex());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer.size()));
}
BENCHMARK(BM_Sha256InCache1MiB)->Unit(benchmark::kMicrosecond)->MinTime(3);

// The openssl tool on the same file, process start included.
void BM_OpensslDgst1GiB(benchmark::State& state) {
  const auto command = "openssl dgst -sha256 '" + big_file().string() + "' >/dev/null";
  over_big_file(state, [&](const fs::path&) { return std::system(command.c_str()) == 0; });
}
BENCHMARK(BM_OpensslDgst1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

class FixedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return now_; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }

 private:
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

struct BenchFolder {
  fs::path root;
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "pellcove-bench.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    fs::create_directories(root / "in");
    fs::create_directories(root / "app");
  }
  ~BenchFolder() { fs::remove_all(root); }
  void touch(const std::string& name, std::string_view bytes = "") const {
    std::ofstream(root / "in" / name, std::ios::binary) << bytes;
  }
  // A scan last written in the future of every pass: never settled.
  void touch_unsettled(const std::string& name) const {
    touch(name, "%PDF");
    const timespec future[2] = {{0, UTIME_OMIT}, {std::numeric_limits<int>::max(), 0}};
    ::utimensat(AT_FDCWD, (root / "in" / name).c_str(), future, 0);
  }
};

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The bytes this process has handed to write(2) and its kin so far.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

ScannerServices bench_services(const BenchFolder& folder) {
  ScannerServices services;
  services.app_dir = folder.root / "app";
  services.runtime = std::make_shared<RuntimeState>();
  services.clock = std::make_shared<FixedClock>();
  services.upload = [](const std::string&, const std::string&, std::string_view, OpenedFile,
                       const std::string&) -> Result<void> { return {}; };
  services.clear_session = [] {};
  services.callbacks = {[](const ActivityEntry&) {}, [](const std::string&) {}};
  return services;
}

// Times passes over the folder "in" by a scanner whose every upload succeeds.
void time_passes(benchmark::State& state, const BenchFolder& folder) {
  Scanner scanner(bench_services(folder));
  const std::vector<WatchedFolder> folders = {{(folder.root / "in").string(), "c", "C"}};
  for (auto _ : state) benchmark::DoNotOptimize(scanner.pass(folders, "token"));
}

// A watched folder between scans: its "Sent to Pellcove" folder, some files
// that are not scans and a few scans still being written. Arg: ledger size.
void BM_PassWithNothingToSend(benchmark::State& state) {
  BenchFolder folder;
  if (state.range(0) > 0) write_ledger_file(folder.root / "app" / "sent.json", state.range(0));
  fs::create_directories(folder.root / "in" / "Sent to Pellcove" / "2026-03");
  for (int i = 0; i < 20; ++i) folder.touch("notes-" + std::to_string(i) + ".docx", "x");
  for (int i = 0; i < 5; ++i) folder.touch_unsettled("scan-" + std::to_string(i) + ".pdf");
  time_passes(state, folder);
}
BENCHMARK(BM_PassWithNothingToSend)->Arg(0)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// What a pass would pay for reading the ledger up front, as a reference.
void BM_LoadLedger(benchmark::State& state) {
  BenchFolder folder;
  Ledger ledger;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    ledger.sent[sha256_hex(std::to_string(i))] = "2026-03-09T14:05:07.123456700+01:00";
  }
  std::ofstream(folder.root / "app" / "sent.json", std::ios::binary) << serialize_ledger(ledger);
  for (auto _ : state) benchmark::DoNotOptimize(load_ledger(folder.root / "app"));
}
BENCHMARK(BM_LoadLedger)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The scanner's read of a ledger it does not hold yet: every digest, in the
// form kept between passes. Arg: entries.
void BM_ReadLedger(benchmark::State& state) {
  BenchFolder folder;
  const auto path = folder.root / "app" / "sent.json";
  write_ledger_file(path, state.range(0));
  std::size_t held = 0;
  for (auto _ : state) {
    SentLedger ledger(folder.root / "app");
    if (ledger.refresh() != LedgerStatus::loaded) state.SkipWithError("not read");
    held = ledger.held_bytes();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
  state.counters["held_bytes_per_entry"] = static_cast<double>(held) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReadLedger)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The references: nlohmann's SAX reader over the same file with a handler
// that does nothing, streamed from an std::ifstream, and from memory (the
// file read whole first, outside the timing: the parser's own speed).
struct NoOpEvents {
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

void BM_NlohmannSaxNoOpStreamed(benchmark::State& state) {
  BenchFolder folder;
  const auto path = folder.root / "app" / "sent.json";
  write_ledger_file(path, state.range(0));
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    NoOpEvents events;
    if (!nlohmann::json::sax_parse(in, &events)) state.SkipWithError("not parsed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_NlohmannSaxNoOpStreamed)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_NlohmannSaxNoOpInMemory(benchmark::State& state) {
  BenchFolder folder;
  const auto path = folder.root / "app" / "sent.json";
  write_ledger_file(path, state.range(0));
  const auto bytes = read_whole_file(path);
  if (!bytes) return state.SkipWithError("not read");
  for (auto _ : state) {
    NoOpEvents events;
    if (!nlohmann::json::sax_parse(bytes->data(), bytes->data() + bytes->size(), &events)) {
      state.SkipWithError("not parsed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes->size()));
}
BENCHMARK(BM_NlohmannSaxNoOpInMemory)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A pass that sends one settled 100 KB scan (the upload itself a no-op),
// beside a ledger of Arg entries that the scanner already holds from its
// first pass. Figures per pass, as counters: the process's CPU time and the
// bytes it writes; then the fold, measured with its journal at the size
// that sets it off, shared out over the sends between two folds.
void BM_PassSendingOneFile(benchmark::State& state) {
  BenchFolder folder;
  const auto app_dir = folder.root / "app";
  if (state.range(0) > 0) write_ledger_file(app_dir / "sent.json", state.range(0));
  auto services = bench_services(folder);
  const auto runtime = services.runtime;
  Scanner scanner(std::move(services));
  const std::vector<WatchedFolder> folders = {{(folder.root / "in").string(), "c", "C"}};
  std::mt19937_64 random(11);
  std::string content(100'000, '\0');
  int dropped = 0;
  const auto drop = [&] {
    for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(content.data() + at, &word, 8);
    }
    const auto name = "scan-" + std::to_string(dropped++) + ".pdf";
    folder.touch(name, content);
    const timespec past[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 60, 0}};
    ::utimensat(AT_FDCWD, (folder.root / "in" / name).c_str(), past, 0);
    // Seen at this size by an earlier pass: settled.
    runtime->file_states.with([&](std::map<std::string, FileState>& states) {
      states[(folder.root / "in" / name).string()].size = content.size();
    });
  };
  drop();
  (void)scanner.pass(folders, "token");  // the first send reads the ledger; it is held from then on

  double cpu = 0;
  std::uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drop();
    const double cpu_before = cpu_seconds();
    const std::uint64_t written_before = bytes_written();
    state.ResumeTiming();
    benchmark::DoNotOptimize(scanner.pass(folders, "token"));
    state.PauseTiming();
    cpu += cpu_seconds() - cpu_before;
    written += bytes_written() - written_before;
    state.ResumeTiming();
  }
  const double passes = static_cast<double>(state.iterations());

  // The fold, with the journal grown to where it is due.
  SentLedger ledger(app_dir);
  (void)ledger.refresh();
  const FoldPolicy policy;
  const auto file_size = fs::exists(app_dir / "sent.json") ? fs::file_size(app_dir / "sent.json") : 0;
  const auto due_at = std::max(policy.least_bytes, file_size / policy.share);
  {
    std::ofstream journal(app_dir / "sent.journal", std::ios::binary | std::ios::app);
    for (std::int64_t i = 0; fs::file_size(app_dir / "sent.journal") < due_at; ++i) {
      journal << "[\"" << sha256_hex(std::to_string(i)) << "\",\"" << kEnteredAt << "\"]\n";
      journal.flush();
    }
  }
  const auto lines = [&] {
    std::ifstream journal(app_dir / "sent.journal", std::ios::binary);
    return std::count(std::istreambuf_iterator<char>(journal), std::istreambuf_iterator<char>(), '\n');
  }();
  (void)ledger.refresh();
  if (!ledger.fold_due()) state.SkipWithError("fold not due");
  const double fold_cpu_before = cpu_seconds();
  const std::uint64_t fold_written_before = bytes_written();
  if (!ledger.fold()) state.SkipWithError("fold failed");
  const double fold_cpu = cpu_seconds() - fold_cpu_before;
  const auto fold_written = static_cast<double>(bytes_written() - fold_written_before);
  const double sends_per_fold = static_cast<double>(lines);

  state.counters["pass_cpu_us"] = cpu / passes * 1e6;
  state.counters["pass_bytes"] = static_cast<double>(written) / passes;
  state.counters["fold_cpu_ms"] = fold_cpu * 1e3;
  state.counters["fold_bytes"] = fold_written;
  state.counters["sends_per_fold"] = sends_per_fold;
  state.counters["with_fold_cpu_us"] = (cpu / passes + fold_cpu / sends_per_fold) * 1e6;
  state.counters["with_fold_bytes"] = static_cast<double>(written) / passes + fold_written / sends_per_fold;
  state.counters["held_MB"] = static_cast<double>(ledger.held_bytes()) / 1e6;
}
BENCHMARK(BM_PassSendingOneFile)
    ->Arg(0)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// 10,000 files that the name filter turns away.
void BM_PassOverTenThousandFilteredFiles(benchmark::State& state) {
  BenchFolder folder;
  const char* patterns[] = {"report-{}.docx", "~$scan-{}.pdf", ".scan-{}.pdf", "scan-{}.pdf.tmp",
                            "scan-{}.pdf.part", "README-{}"};
  for (std::size_t i = 0; i < 10'000; ++i) {
    std::string name = patterns[i % std::size(patterns)];
    name.replace(name.find("{}"), 2, std::to_string(i));
    folder.touch(name);
  }
  time_passes(state, folder);
}
BENCHMARK(BM_PassOverTenThousandFilteredFiles)->Unit(benchmark::kMillisecond);

// 10,000 scans that are all still settling: each is looked at and its state
// kept, none is read.
void BM_PassOverTenThousandSettlingScans(benchmark::State& state) {
  BenchFolder folder;
  for (int i = 0; i < 10'000; ++i) folder.touch_unsettled("scan-" + std::to_string(i) + ".pdf");
  time_passes(state, folder);
}
BENCHMARK(BM_PassOverTenThousandSettlingScans)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellcove
