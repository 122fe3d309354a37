// Helpers for tests of files and background work: polling for an outcome,
// setting a file's last-write time and naming the local month.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

namespace pellcove::test {

// Polls `done` until it holds (true) or `limit` passes (false).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Sets the last-write time of the file at `path`; false when refused.
inline bool set_written(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(since_epoch / 1'000'000'000),
                              static_cast<long>(since_epoch % 1'000'000'000)}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Sets the last-write time of the file at `path` to `seconds` since 1970,
// whatever the clock can count; false when refused.
inline bool set_written_at(const std::filesystem::path& path, time_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The local "YYYY-MM" of `when`.
inline std::string local_month(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m", &local);
  return text;
}

}  // namespace pellcove::test
