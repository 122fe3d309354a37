// Preloaded into the program by the clock tests: moves the wall clock and the
// boot-time clock by offsets that the test changes while the program runs,
// leaving the monotonic clock and the machine's own clocks alone. That is
// what a program sees when the system time is set, or when the machine
// sleeps (the boot-time clock goes on while the monotonic one stands still).
//
// PELLCOVE_TEST_CLOCK names a file of two signed 64-bit numbers in the
// machine's byte order: the wall clock's offset and the boot-time clock's
// offset, in nanoseconds. The file is mapped once and read at every call.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);
using ClockNanosleep = int (*)(clockid_t, int, const struct timespec*, struct timespec*);

struct Offsets {
  std::int64_t wall;
  std::int64_t boot;
};

const Offsets* mapped() {
  static const Offsets* offsets = [] () -> const Offsets* {
    const char* file = std::getenv("PELLCOVE_TEST_CLOCK");
    if (!file) return nullptr;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* map = ::mmap(nullptr, sizeof(Offsets), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<const Offsets*>(map);
  }();
  return offsets;
}

std::int64_t offset_of(std::int64_t const& offset) { return __atomic_load_n(&offset, __ATOMIC_RELAXED); }

void shift(struct timespec* time, std::int64_t by) {
  constexpr std::int64_t kBillion = 1'000'000'000;
  std::int64_t nanos = static_cast<std::int64_t>(time->tv_nsec) + by % kBillion;
  std::int64_t seconds = static_cast<std::int64_t>(time->tv_sec) + by / kBillion;
  if (nanos < 0) {
    nanos += kBillion;
    --seconds;
  } else if (nanos >= kBillion) {
    nanos -= kBillion;
    ++seconds;
  }
  time->tv_sec = static_cast<time_t>(seconds);
  time->tv_nsec = static_cast<long>(nanos);
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
  static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, time);
  const Offsets* offsets = mapped();
  if (result != 0 || !offsets) return result;
  if (clock == CLOCK_REALTIME) {
    shift(time, offset_of(offsets->wall));
  } else if (clock == CLOCK_BOOTTIME) {
    shift(time, offset_of(offsets->boot));
  }
  return result;
}

// A sleep until a moved boot time ends when the machine's own clock gets there.
extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec* until,
                               struct timespec* left) {
  static const auto real = reinterpret_cast<ClockNanosleep>(::dlsym(RTLD_NEXT, "clock_nanosleep"));
  const Offsets* offsets = mapped();
  if (clock != CLOCK_BOOTTIME || !(flags & TIMER_ABSTIME) || !offsets) return real(clock, flags, until, left);
  struct timespec machine = *until;
  shift(&machine, -offset_of(offsets->boot));
  return real(clock, flags, &machine, left);
}
