// Conversions between system time (100-ns units since 1601-01-01) and
// calendar fields, and the local-time bias.
#include <atomic>

#include "nt/rtl.h"

namespace {

// Converts between a count of 100-ns ticks and calendar fields, and applies a process-wide bias to
// move between system and local time. Both conversions rest on DaysBeforeYear, a Gregorian day
// count from 1601, and on DaysInMonth for the leap-year February.
constexpr LONGLONG kTicksPerMs = 10000;
constexpr LONGLONG kTicksPerDay = 86400LL * 1000 * kTicksPerMs;
std::atomic<LONGLONG> g_bias{0};

// Example: 2000 is leap because it divides by 400, and 1900 is not.
bool IsLeap(LONGLONG y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(LONGLONG y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}
// Days from 1601-01-01 to the first day of `year`.
LONGLONG DaysBeforeYear(LONGLONG year) {
  LONGLONG y = year - 1601;
  // Example: year 2000 gives y = 399 and 145635 + 99 - 3 + 0 = 145731.
  return y * 365 + y / 4 - y / 100 + y / 400;
}

}  // namespace

void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS f) {
  // Negative times clamp to the epoch.
  LONGLONG t = time->QuadPart < 0 ? 0 : time->QuadPart;
  LONGLONG days = t / kTicksPerDay;
  LONGLONG rest = t % kTicksPerDay;
  f->Weekday = static_cast<CSHORT>((days + 1) % 7);  // 1601-01-01 was a Monday
  // Dividing by 366 never overshoots, and the loop then moves forward: for 145790 days the guess
  // is 1999 and one step gives 2000.
  LONGLONG year = 1601 + days / 366;
  while (DaysBeforeYear(year + 1) <= days) year++;
  LONGLONG dayOfYear = days - DaysBeforeYear(year);
  int month = 1;
  while (dayOfYear >= DaysInMonth(year, month)) {
    dayOfYear -= DaysInMonth(year, month);
    month++;
  }
  f->Year = static_cast<CSHORT>(year);
  f->Month = static_cast<CSHORT>(month);
  f->Day = static_cast<CSHORT>(dayOfYear + 1);
  LONGLONG ms = rest / kTicksPerMs;
  f->Milliseconds = static_cast<CSHORT>(ms % 1000);
  f->Second = static_cast<CSHORT>(ms / 1000 % 60);
  f->Minute = static_cast<CSHORT>(ms / 60000 % 60);
  // No modulo is needed because rest is under one day, so hours stay below 24.
  f->Hour = static_cast<CSHORT>(ms / 3600000);
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS f, PLARGE_INTEGER time) {
  // 30827 is the last year a 64-bit time holds.
  if (f->Year < 1601 || f->Year > 30827 || f->Month < 1 || f->Month > 12 || f->Day < 1 || f->Day > DaysInMonth(f->Year, f->Month) ||
      f->Hour < 0 || f->Hour > 23 || f->Minute < 0 || f->Minute > 59 || f->Second < 0 || f->Second > 59 ||
      f->Milliseconds < 0 || f->Milliseconds > 999)
    return FALSE;
  // In the checks above, DaysInMonth is called only after Month is known to be 1..12, which keeps
  // days[m - 1] in range.
  LONGLONG days = DaysBeforeYear(f->Year);
  for (int m = 1; m < f->Month; ++m) days += DaysInMonth(f->Year, m);
  days += f->Day - 1;
  LONGLONG ms = ((static_cast<LONGLONG>(f->Hour) * 60 + f->Minute) * 60 + f->Second) * 1000 + f->Milliseconds;
  time->QuadPart = days * kTicksPerDay + ms * kTicksPerMs;
  return TRUE;
}

void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime) {
  // The bias is subtracted: a bias of minus one hour makes local time one hour later.
  localTime->QuadPart = systemTime->QuadPart - g_bias.load();
}
void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime) {
  systemTime->QuadPart = localTime->QuadPart + g_bias.load();
}
// Stored atomically, and both directions read it on each call.
void ExSetTimeZoneBiasForTest(LONGLONG bias100ns) { g_bias = bias100ns; }
