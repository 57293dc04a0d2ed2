/*
 * Tests the Win32 time calls with a virtual clock and a switched TZ. It checks bias, daylight
 * state and local hours for Berlin in winter and summer and for UTC. It checks a SYSTEMTIME to
 * FILETIME round trip, the zero point at 1601 and a rejected month. It checks that tick counts
 * follow Clock::Advance.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ostrel/clock.h"
#include "ostrel/win32_time.h"

namespace {

// Setting TZ takes effect only after tzset; TearDown unsets it so later tests see the process
// default.
class TimeZone : public ::testing::Test {
 protected:
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// A UTC instant at whole-hour precision, in the microseconds SetWallMicros takes.
int64_t UnixMicros(int y, int mo, int d, int h) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  return static_cast<int64_t>(timegm(&tm)) * 1000000;
}

TEST_F(TimeZone, BiasAndDaylightFollowTheZoneAndTheVirtualDate) {
  ostrel::VirtualClockScope clock(false);
  Use("Europe/Berlin");
  TIME_ZONE_INFORMATION tz;
  ostrel::Clock::Instance().SetWallMicros(UnixMicros(2026, 1, 15, 12));
  EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_STANDARD);
  EXPECT_EQ(tz.Bias, -60);
  EXPECT_EQ(tz.DaylightBias, -60);
  SYSTEMTIME local;
  GetLocalTime(&local);
  EXPECT_EQ(local.wHour, 13);  // winter: one hour ahead of UTC

  ostrel::Clock::Instance().SetWallMicros(UnixMicros(2026, 7, 15, 12));
  EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_DAYLIGHT);
  GetLocalTime(&local);
  EXPECT_EQ(local.wHour, 14);
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  EXPECT_EQ(utc.wHour, 12);
  EXPECT_EQ(utc.wMonth, 7);

  Use("UTC");
  EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(tz.Bias, 0);
}

TEST(FileTimes, RoundTripThroughSystemTimeAndStartIn1601) {
  // Fields are year, month, day of week, day, hour, minute, second and millisecond, so this is 14
  // December 2026, 05:46:04.321. The day of week is recomputed on the way back.
  SYSTEMTIME st{2026, 12, 1, 14, 5, 46, 4, 321};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2026);
  EXPECT_EQ(back.wDay, 14);
  EXPECT_EQ(back.wMilliseconds, 321);
  EXPECT_EQ(back.wDayOfWeek, 1);  // a Monday
  SYSTEMTIME epoch{1601, 1, 1, 1, 0, 0, 0, 0};
  ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
  EXPECT_EQ(ft.dwLowDateTime, 0u);
  EXPECT_EQ(ft.dwHighDateTime, 0u);
  // Month 13 fails the range check before any conversion.
  SYSTEMTIME bad{2026, 13, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

TEST(TickCount, FollowsTheVirtualClock) {
  ostrel::VirtualClockScope clock(false);
  DWORD before = GetTickCount();
  ostrel::Clock::Instance().Advance(123456);
  // The unsigned subtraction still yields the advance if the counter wrapped between the two
  // reads.
  EXPECT_EQ(GetTickCount() - before, 123456u);
}

}  // namespace
