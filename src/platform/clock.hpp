// Time as the program sees it, behind a seam so that timing rules are tested
// with a clock the test moves by hand.
#pragma once

#include <chrono>

#include "core/boot_clock.hpp"

namespace pellcove {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for time stamps, names, month folders and files'
  // last-write times: never for measuring how long something lasted, since
  // it steps whenever the system time is set.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Boot time: for lifetimes, delays and settles (see BootClock).
  virtual BootClock::time_point boot_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  BootClock::time_point boot_now() const override { return BootClock::now(); }
};

}  // namespace pellcove
