// Time as the program sees it, behind a seam so that timing rules are tested
// with a clock the test moves by hand.
#pragma once

#include <chrono>

namespace pellcove {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for time stamps and files' last-write times.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for delays, time-outs and expiries.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace pellcove
