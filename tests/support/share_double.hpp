// A network share for tests (tests/support/share/share_double.cpp): a real
// FUSE mount of a backing folder whose reads the test can make end early or
// hold unanswered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace pellcove::test {

class ShareDouble {
 public:
  // Whether this machine can have FUSE mounts at all (a container without
  // /dev/fuse cannot).
  static bool available();
  // Mounts `backing` at `mountpoint` (both made when missing) with the
  // program at `program`; fails with a sentence when it cannot.
  static Result<std::unique_ptr<ShareDouble>> mount(const std::filesystem::path& program,
                                                    const std::filesystem::path& backing,
                                                    const std::filesystem::path& mountpoint);
  // Answers what is held and unmounts.
  ~ShareDouble();
  ShareDouble(const ShareDouble&) = delete;
  ShareDouble& operator=(const ShareDouble&) = delete;

  // Each returns once the share has taken the command.
  void end_reads_at(const std::string& name, std::uint64_t bytes);
  void read_whole(const std::string& name);
  void hang();
  void answer();

  // Waits until a read of `name` is held; false when none came within `limit`.
  bool wait_held(const std::string& name, std::chrono::milliseconds limit);

 private:
  ShareDouble() = default;
  void command(const std::string& line);
  bool wait_line(const std::string& line, std::chrono::milliseconds limit);
  void read_lines();

  std::filesystem::path mountpoint_;
  pid_t pid_ = -1;
  int to_share_ = -1;
  int from_share_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;  // what the share said, less what a wait took
  bool ended_ = false;
};

}  // namespace pellcove::test
