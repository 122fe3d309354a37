// What the update tests share: a throwaway minisign key pair made with the
// real minisign program, packages built as tar.gz in memory, a versions tree
// whose program is "0.3.0", and an in-memory transport.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_transport.hpp"
#include "support/doubles.hpp"
#include "updates/update_task.hpp"
#include "updates/updater.hpp"

namespace pellcove::test {

class MinisignKeys {
 public:
  MinisignKeys();
  // The public-key file as base64, as a build carries it.
  std::string public_key_base64() const;
  // The whole signature file for `bytes`.
  std::string sign(const std::string& bytes, bool legacy = false,
                   const std::string& trusted_comment = "pellcove test") const;

 private:
  TempDir dir_;
};

struct TarEntry {
  enum class Type { file, folder, symlink, hardlink, fifo };
  std::string name;
  Type type = Type::file;
  std::string data;  // a file's bytes, a link's target
  unsigned mode = 0644;
};

std::string make_tar_gz(const std::vector<TarEntry>& entries);

// An install tree whose bin/pellcove-desktop says `reported_version`.
std::vector<TarEntry> program_tree(const std::string& reported_version);
std::string program_package(const std::string& reported_version);

// A data home whose versions tree holds $root/0.3.0/bin/pellcove-desktop (a
// script saying 0.3.0) and $root/current -> 0.3.0.
struct VersionsTree {
  VersionsTree();
  std::filesystem::path data_home() const { return dir.path() / "data"; }
  std::filesystem::path root() const { return data_home() / "pellcove-desktop/versions"; }
  std::filesystem::path running_program() const { return root() / "0.3.0/bin/pellcove-desktop"; }
  // The names in the root, sorted, and where `current` points.
  std::vector<std::string> names() const;
  std::string current() const;

  TempDir dir;
};

// Answers GET requests from a table of addresses; anything else is a 404.
class MemoryTransport final : public HttpTransport {
 public:
  void serve(std::string url, std::string body, std::uint16_t status = 200);
  HttpResult send(const HttpRequest& request) override;
  std::vector<std::string> requested() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, HttpResponse> replies_;
  std::vector<std::string> requested_;
};

// Records the restart instead of replacing the test process, and answers as
// a successful exec would not: by returning success.
struct ExecRecord {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

class ExecRecorder {
 public:
  ExecProgram seam();
  std::vector<ExecRecord> calls() const;

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<ExecRecord>> calls_ = std::make_shared<std::vector<ExecRecord>>();
};

// Updater settings over `tree`, running "0.3.0" with the arguments "--flag".
UpdaterSettings settings_for(const VersionsTree& tree, const std::string& public_key,
                             std::shared_ptr<HttpTransport> transport, ExecRecorder& exec);

// Sleeping moves the clock; after `sleeps` sleeps the task is stopped.
class ClockSleeper final : public Sleeper {
 public:
  ClockSleeper(std::shared_ptr<ManualClock> clock, int sleeps) : clock_(std::move(clock)), sleeps_left_(sleeps) {}
  bool sleep_for(std::chrono::seconds duration) override;

 private:
  std::shared_ptr<ManualClock> clock_;
  int sleeps_left_;
};

// Every entry under `folder` with what shows a change: type, size, time,
// inode and a link's text.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::filesystem::path& folder);

// A release manifest with one linux-x86_64 package.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature);

}  // namespace pellcove::test
