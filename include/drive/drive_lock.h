// The signals that tell every program that a drive is taken: the per-drive
// named mutex DriveLockMutex and the DriveLockBroadcast record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// "OSTREL-DISC-%c" with the drive letter as the writer list holds it (upper case).
inline std::string DriveLockMutexName(char letter) { return std::string("OSTREL-DISC-") + letter; }

// Posted with WM_DEVICECHANGE in the layout of a volume device broadcast.
struct DriveLockBroadcast {
  uint32_t Size = 20;
  uint32_t DeviceType = 2;  // volume
  uint32_t Reserved = 0;
  uint32_t Unit = 0;        // the drive letter's character code (not a bit mask)
  uint32_t Flag = 0;        // 1 = drive taken, 0 = drive released
};
static_assert(sizeof(DriveLockBroadcast) == 20);
static_assert(offsetof(DriveLockBroadcast, Unit) == 12 && offsetof(DriveLockBroadcast, Flag) == 16);

// wParam of the notice to applications, and of the first notice at release,
// to installable drivers (device arrival).
inline constexpr uint32_t kDriveLockNoticeEvent = 0xFFFF;
inline constexpr uint32_t kDriveLockDriverEvent = 0x8000;

// Reads a received notice safely: true only for wParam 0xFFFF and a whole,
// well-formed record (size 20, volume type, a letter A-Z, flag 0 or 1).
inline bool ReadDriveLockNotice(uintptr_t wParam, const void* record, size_t recordSize, char* letter, bool* taken) {
  if (wParam != kDriveLockNoticeEvent || record == nullptr || recordSize < sizeof(DriveLockBroadcast)) return false;
  DriveLockBroadcast r;
  std::memcpy(&r, record, sizeof(r));
  if (r.Size != sizeof(DriveLockBroadcast) || r.DeviceType != 2 || r.Flag > 1) return false;
  if (r.Unit < 'A' || r.Unit > 'Z') return false;
  *letter = static_cast<char>(r.Unit);
  *taken = r.Flag == 1;
  return true;
}
