#include <time.h>

#include <cerrno>

#include "core/boot_clock.hpp"

namespace pellcove {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

void sleep_until(BootClock::time_point deadline) {
  const auto since_boot = deadline.time_since_epoch();
  if (since_boot <= BootClock::duration::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_boot);
  timespec until{};
  until.tv_sec = static_cast<time_t>(seconds.count());
  until.tv_nsec = static_cast<long>((since_boot - seconds).count());
  // An absolute sleep on this clock is woken by the kernel on resume once
  // the deadline has passed; a relative one would restart its count.
  while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace pellcove
