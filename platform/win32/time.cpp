/*
 * Implements the Win32 time calls on the POSIX C library, reading wall and tick time from
 * ostrel::Clock so that tests can set a virtual clock. Wall time is handled as Unix microseconds.
 * Split cuts it into whole seconds and milliseconds, gmtime_r or localtime_r breaks the seconds
 * into fields, and FromTm copies them into a SYSTEMTIME. FILETIME values are 100-ns counts from
 * 1601, packed from and unpacked into two 32-bit halves. Zone data comes from localtime_r's
 * tm_gmtoff, taken at chosen instants.
 */
#include <cstring>
#include <ctime>

#include "ostrel/clock.h"
#include "ostrel/win32_time.h"

namespace {

constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;  // 1601 -> 1970

// Reads from the shared clock rather than the OS, so a test's SetWallMicros moves every wall-time
// call here.
int64_t NowUnixMicros() { return ostrel::Clock::Instance().WallMicros(); }

// tm counts years from 1900 and months from 0, so both are shifted. Milliseconds are passed in
// separately because tm has no field for them.
void FromTm(const std::tm& tm, int ms, LPSYSTEMTIME out) {
  out->wYear = static_cast<WORD>(tm.tm_year + 1900);
  out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  out->wDay = static_cast<WORD>(tm.tm_mday);
  out->wHour = static_cast<WORD>(tm.tm_hour);
  out->wMinute = static_cast<WORD>(tm.tm_min);
  out->wSecond = static_cast<WORD>(tm.tm_sec);
  out->wMilliseconds = static_cast<WORD>(ms);
}

void Split(int64_t micros, time_t* seconds, int* ms) {
  int64_t s = micros / 1000000;
  int64_t rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --s;
  }
  *seconds = static_cast<time_t>(s);
  *ms = static_cast<int>(rest / 1000);
}

int64_t FileTimeValue(const FILETIME* t) {
  // The high half is widened to unsigned 64 bits before the shift, so no bits are lost or
  // sign-extended.
  return static_cast<int64_t>((static_cast<uint64_t>(t->dwHighDateTime) << 32) | t->dwLowDateTime);
}
void SetFileTimeValue(LPFILETIME t, int64_t v) {
  t->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v));
  t->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
}

// Offset of local time from UTC in seconds at the given moment.
long LocalOffsetAt(time_t when) {
  std::tm local;
  // tm_gmtoff includes any daylight saving in force at that instant; for Berlin in July it is
  // 7200.
  localtime_r(&when, &local);
  return local.tm_gmtoff;
}

}  // namespace

// Keeps only the low 32 bits of the millisecond count, so the value wraps after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(ostrel::Clock::Instance().NowMs()); }
ULONGLONG GetTickCount64() { return ostrel::Clock::Instance().NowMs(); }

void GetSystemTime(LPSYSTEMTIME time) {
  time_t s;
  int ms;
  Split(NowUnixMicros(), &s, &ms);
  std::tm tm;
  gmtime_r(&s, &tm);
  FromTm(tm, ms, time);
}

void GetLocalTime(LPSYSTEMTIME time) {
  time_t s;
  int ms;
  Split(NowUnixMicros(), &s, &ms);
  std::tm tm;
  localtime_r(&s, &tm);
  FromTm(tm, ms, time);
}

// Multiplying microseconds by 10 gives 100-ns units, and adding the constant moves the base from
// 1970 to 1601.
void GetSystemTimeAsFileTime(LPFILETIME time) { SetFileTimeValue(time, NowUnixMicros() * 10 + kUnixEpochIn100ns); }

BOOL SystemTimeToFileTime(const SYSTEMTIME* system, LPFILETIME file) {
  // Range checks come before timegm, which would otherwise normalize out-of-range fields. Years
  // before 1601 have no FILETIME. wDayOfWeek is not read.
  if (system->wMonth < 1 || system->wMonth > 12 || system->wDay < 1 || system->wDay > 31 || system->wHour > 23 ||
      system->wMinute > 59 || system->wSecond > 59 || system->wMilliseconds > 999 || system->wYear < 1601)
    return FALSE;
  std::tm tm{};
  tm.tm_year = system->wYear - 1900;
  tm.tm_mon = system->wMonth - 1;
  tm.tm_mday = system->wDay;
  tm.tm_hour = system->wHour;
  tm.tm_min = system->wMinute;
  tm.tm_sec = system->wSecond;
  // timegm reads the fields as UTC, so the local zone plays no part.
  time_t s = timegm(&tm);
  // For 1601-01-01 00:00, s is -11644473600; times 1000 times 10000 that is -116444736000000000,
  // and adding the constant gives 0, as the test expects.
  SetFileTimeValue(file, (static_cast<int64_t>(s) * 1000 + system->wMilliseconds) * 10000 + kUnixEpochIn100ns);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* file, LPSYSTEMTIME system) {
  int64_t v = FileTimeValue(file);
  // A value with the top bit set reads as negative and is refused.
  if (v < 0) return FALSE;
  time_t s;
  int ms;
  // Converts back to Unix microseconds; Split then handles instants before 1970.
  Split((v - kUnixEpochIn100ns) / 10, &s, &ms);
  std::tm tm;
  gmtime_r(&s, &tm);
  FromTm(tm, ms, system);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
  int64_t v = FileTimeValue(utc);
  // The offset is looked up at the UTC instant, in whole seconds, and 10000000 converts seconds to
  // 100-ns units.
  time_t s = static_cast<time_t>((v - kUnixEpochIn100ns) / 10000000);
  SetFileTimeValue(local, v + static_cast<int64_t>(LocalOffsetAt(s)) * 10000000);
  return TRUE;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
  // Zeroing leaves the transition dates empty and keeps both names terminated, because strncpy
  // copies at most size-1 bytes.
  std::memset(info, 0, sizeof *info);
  time_t now = static_cast<time_t>(NowUnixMicros() / 1000000);
  std::tm local;
  localtime_r(&now, &local);
  // Standard and daylight offsets: probe January and July of this year.
  std::tm jan{}, jul{};
  // Probes 1 January and 1 July at 00:00 UTC of the current local year. Taking the smaller offset
  // as standard works in either hemisphere. For Berlin, 3600 and 7200 give Bias -60 and
  // DaylightBias -60.
  jan.tm_year = jul.tm_year = local.tm_year;
  jan.tm_mday = jul.tm_mday = 1;
  jul.tm_mon = 6;
  jan.tm_isdst = jul.tm_isdst = -1;
  time_t tJan = timegm(&jan), tJul = timegm(&jul);
  long offJan = LocalOffsetAt(tJan), offJul = LocalOffsetAt(tJul);
  long standard = offJan < offJul ? offJan : offJul;
  long daylight = offJan < offJul ? offJul : offJan;
  // The Win32 bias is the minutes added to local time to reach UTC, hence the sign flip.
  info->Bias = static_cast<LONG>(-standard / 60);
  info->StandardBias = 0;
  info->DaylightBias = static_cast<LONG>(-(daylight - standard) / 60);
  std::strncpy(info->StandardName, tzname[0] ? tzname[0] : "UTC", sizeof info->StandardName - 1);
  std::strncpy(info->DaylightName, tzname[1] ? tzname[1] : "", sizeof info->DaylightName - 1);
  // Equal probes mean no daylight time is observed, as in UTC.
  if (standard == daylight) return TIME_ZONE_ID_UNKNOWN;
  return local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
