/*
 * Checks the shared state helpers. These cover RFC 3339 time stamps with the fewest fraction
 * digits and an explicit offset, and local stamps and month names that follow TZ from one call to
 * the next. They also cover the capped, newest-first activity list, a wake signal that keeps at
 * most one pending wake, the listing of printed PDF files, and the JSON form of an activity entry.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "core/state.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"

namespace pellcove {
namespace {

using namespace std::chrono;
using test::TempDir;

// Each case adds a fraction of a second to one fixed instant and formats it at an offset from UTC.
struct StampCase {
  nanoseconds fraction;
  seconds offset;
  const char* expected;
};

class Rfc3339 : public testing::TestWithParam<StampCase> {};

TEST_P(Rfc3339, WritesTheFewestFractionDigitsAndTheOffset) {
  const auto& c = GetParam();
  const sys_time<nanoseconds> base = sys_days{year{2025} / March / 14} + hours{9} + minutes{5} +
                                     seconds{27};
  EXPECT_EQ(format_rfc3339(base + c.fraction, c.offset), c.expected);
}

// The fraction uses 0, 3, 6 or 9 digits, the fewest that hold it exactly, so 1500 microseconds is
// written .001500 and not .0015. The offset moves the wall time and can change the date: 09:05:27
// UTC at -09:30 is 23:35:27 on the day before.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339,
    testing::Values(StampCase{nanoseconds{0}, seconds{0}, "2025-03-14T09:05:27+00:00"},
                    StampCase{milliseconds{250}, seconds{0}, "2025-03-14T09:05:27.250+00:00"},
                    StampCase{microseconds{1500}, seconds{0}, "2025-03-14T09:05:27.001500+00:00"},
                    StampCase{nanoseconds{123456789}, seconds{0},
                              "2025-03-14T09:05:27.123456789+00:00"},
                    StampCase{nanoseconds{0}, hours{-5}, "2025-03-14T04:05:27-05:00"},
                    StampCase{nanoseconds{0}, hours{5} + minutes{30}, "2025-03-14T14:35:27+05:30"},
                    StampCase{nanoseconds{0}, -(hours{9} + minutes{30}), "2025-03-13T23:35:27-09:30"}));

TEST(Rfc3339, LocalStampCarriesTheLocalOffset) {
  std::string winter, summer;
  {
    // The rule is spelled out so that no time zone database is needed.
    test::ScopedEnv tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
    ::tzset();
    // 17:00 UTC in January is 12:00 standard time at -05:00, and 16:00 UTC in July is 12:00
    // daylight time at -04:00.
    winter = format_local_rfc3339(sys_days{year{2025} / January / 15} + hours{17});
    summer = format_local_rfc3339(sys_days{year{2025} / July / 15} + hours{16} + milliseconds{500});
  }
  ::tzset();
  EXPECT_EQ(winter, "2025-01-15T12:00:00-05:00");
  EXPECT_EQ(summer, "2025-07-15T12:00:00.500-04:00");
}

// The zone changed while the program runs (the user moved, or set it): the
// next time stamp and month folder are in the new zone, with no restart.
TEST(LocalTime, FollowsAChangeOfTheTimeZone) {
  struct Zone {
    const char* tz;  // rules spelled out: no time zone database is needed
    const char* stamp;
    const char* month;
  };
  const Zone zones[] = {
      {"UTC0", "2025-03-01T02:00:00+00:00", "2025-03"},
      {"EST5EDT,M3.2.0,M11.1.0", "2025-02-28T21:00:00-05:00", "2025-02"},
      {"UTC0", "2025-03-01T02:00:00+00:00", "2025-03"},
  };
  // 02:00 UTC on 1 March is 21:00 on 28 February at -05:00, so both the stamp and the %Y-%m month
  // change with the zone. No tzset call is made in this loop, so the helpers must pick up TZ on
  // each call, and switching back to UTC must give the first answers again.
  const auto instant = sys_days{year{2025} / March / 1} + hours{2};
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    test::ScopedEnv tz("TZ", zone.tz);
    EXPECT_EQ(format_local_rfc3339(instant), zone.stamp);
    EXPECT_EQ(format_local_time(instant, "%Y-%m"), zone.month);
  }
}

TEST(RecordActivity, KeepsTheFiftyNewestFirst) {
  RuntimeState runtime;
  // After 50 entries the list is full and file1 is last; the 51st entry pushes file1 out, leaving
  // file51 first and file2 last.
  for (int i = 1; i <= 51; ++i) {
    record_activity(runtime, {"t", "file" + std::to_string(i), "c", "sent", std::nullopt});
    if (i == 50) {
      auto list = runtime.activity.copy();
      ASSERT_EQ(list.size(), 50u);
      EXPECT_EQ(list.back().file, "file1");
    }
  }
  auto list = runtime.activity.copy();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().file, "file51");
  EXPECT_EQ(list.back().file, "file2");
}

TEST(WakeSignal, KeepsOneWakeWhileNobodyWaits) {
  WakeSignal wake;
  wake.signal();
  wake.signal();
  // Two signals with no one waiting count as one pending wake. The first wait takes it at once,
  // and the second wait times out.
  EXPECT_TRUE(wake.wait_for(milliseconds{0}));
  EXPECT_FALSE(wake.wait_for(milliseconds{10}));  // the second signal added nothing
}

TEST(WakeSignal, WakesAWaiter) {
  WakeSignal wake;
  // The signal comes after the wait has started, so this checks that a blocked waiter is woken,
  // not just that a pending wake is taken.
  std::thread signaller([&] {
    std::this_thread::sleep_for(milliseconds{20});
    wake.signal();
  });
  EXPECT_TRUE(wake.wait_for(seconds{10}));
  signaller.join();
}

// Both access and modification times are set to the same whole second, so the order of the listing
// is fixed.
void set_mtime(const std::filesystem::path& path, std::time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ListPrinted, ListsPdfFilesNewestFirst) {
  TempDir dir;
  set_mtime(dir.write("printed/b.pdf", "bb"), 1741946400);    // 10:00
  set_mtime(dir.write("printed/a.pdf", "a"), 1741946700);     // 10:05
  // Only names ending in lower-case .pdf are listed, with every such ending trimmed to make the
  // id, so scan.pdf.pdf becomes scan. scan.PDF, a bare .pdf and notes.txt are left out. The newest
  // file comes first, and bytes is the file size.
  set_mtime(dir.write("printed/scan.pdf.pdf", "x"), 1741946100);
  dir.write("printed/scan.PDF", "x");
  dir.write("printed/.pdf", "x");
  dir.write("printed/notes.txt", "x");

  auto items = list_printed(dir.path());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_EQ(items[0].bytes, 1u);
  EXPECT_EQ(items[0].printed_at, format_local_rfc3339(system_clock::from_time_t(1741946700)));
  EXPECT_EQ(items[1].id, "b");
  EXPECT_EQ(items[2].id, "scan");
  EXPECT_EQ(items[2].suggested_name, "Printed scan.pdf");
}

// A file's time can lie beyond what the clock counts in nanoseconds (up to
// 2262); it is written as it is, and sorts as it is.
TEST(ListPrinted, AFileTimeBeyondTheClocksReachIsWrittenAsItIs) {
  TempDir dir;
  set_mtime(dir.write("printed/today.pdf", "t"), 1741946400);
  set_mtime(dir.write("printed/far.pdf", "f"), 10428091200);  // 2300-06-15 12:00 UTC
  const auto items = list_printed(dir.path());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "far");
  // Noon: the same day in any time zone.
  EXPECT_TRUE(items[0].printed_at.starts_with("2300-06-15T")) << items[0].printed_at;
  EXPECT_EQ(items[1].id, "today");
}

TEST(ListPrinted, MissingFolderListsNothing) {
  TempDir dir;
  // A folder with nothing printed in it is not an error; the result is simply empty.
  EXPECT_TRUE(list_printed(dir.path()).empty());
}

TEST(Snapshot, ActivityEntryWithoutCodeWritesNull) {
  // The quote in the file name is escaped, and a missing code is written as null.
  EXPECT_EQ(serialize_activity_event({"t", "f\"", "c", "sent", std::nullopt}),
            R"({"at":"t","file":"f\"","client":"c","outcome":"sent","code":null})");
}

}  // namespace
}  // namespace pellcove
