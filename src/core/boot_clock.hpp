// The boot-time clock, for lifetimes and waits stated in real time.
#pragma once

#include <chrono>

namespace pellcove {

// Time since the machine booted, counting the time it spent asleep
// (CLOCK_BOOTTIME). No change of the system time moves it, and unlike the
// monotonic clock it does not stand still while a laptop's lid is closed:
// it is the clock of every lifetime and wait stated in real time, such as
// an access token's, a failed send's back-off or a settle.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Sleeps the calling thread until the boot-time clock reaches `deadline`:
// a deadline that passed while the machine slept ends the sleep on waking.
void sleep_until(BootClock::time_point deadline);

}  // namespace pellcove
