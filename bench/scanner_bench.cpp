// Costs of the scanner: digest throughput against the openssl tool, a pass
// that finds nothing to send beside a large ledger, and a pass over a folder
// full of files it never takes.
//
// The 1 GiB file for the digest is made once at PELLCOVE_BENCH_FILE (default
// /tmp/pellcove-bench-1g.bin) and kept for later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "watcher/digest.hpp"
#include "watcher/ledger.hpp"
#include "watcher/scanner.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// Times passes over the folder "in" by a scanner whose every upload succeeds.
void time_passes(benchmark::State& state, const BenchFolder& folder) {
  ScannerServices services;
  services.app_dir = folder.root / "app";
  services.runtime = std::make_shared<RuntimeState>();
  services.clock = std::make_shared<FixedClock>();
  services.upload = [](const std::string&, const std::string&, std::string_view, const fs::path&,
                       const std::string&) -> Result<void> { return {}; };
  services.clear_session = [] {};
  services.callbacks = {[](const ActivityEntry&) {}, [](const std::string&) {}};
  Scanner scanner(std::move(services));
  const std::vector<WatchedFolder> folders = {{(folder.root / "in").string(), "c", "C"}};
  for (auto _ : state) benchmark::DoNotOptimize(scanner.pass(folders, "token"));
}

// A watched folder between scans: its "Sent to Pellcove" folder, some files
// that are not scans and a few scans still being written. Arg: ledger size.
void BM_PassWithNothingToSend(benchmark::State& state) {
  BenchFolder folder;
  LoadedLedger ledger;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    ledger.ledger.sent[sha256_hex(std::to_string(i))] = "2026-03-09T14:05:07.123456700+01:00";
  }
  if (state.range(0) > 0) {
    std::ofstream(folder.root / "app" / "sent.json", std::ios::binary) << serialize_ledger(ledger.ledger);
  }
  fs::create_directories(folder.root / "in" / "Sent to Pellcove" / "2026-03");
  for (int i = 0; i < 20; ++i) folder.touch("notes-" + std::to_string(i) + ".docx", "x");
  for (int i = 0; i < 5; ++i) folder.touch_unsettled("scan-" + std::to_string(i) + ".pdf");
  time_passes(state, folder);
}
BENCHMARK(BM_PassWithNothingToSend)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond);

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
