// What a person sees of an emulated drive and does to it from outside the
// command path, for tests: the tray, the helper filter's signals and status,
// a prevent-removal lock held by another program.
#pragma once

#include <cstdint>

#include "ostrel/mmc/drive_store.h"

namespace ostrel::mmc {

inline bool TrayIsOpenNow(char letter) {
  CDriveSession s(letter);
  return s.Valid() && s.Drive().TrayOpen;
}
// How often the helper filter was told to release the drive.
inline uint32_t HelperSignalCount(char letter) {
  CDriveSession s(letter);
  return s.Valid() ? s.Drive().HelperSignals : 0;
}
inline void SetHelperBusy(char letter, bool busy) {
  CDriveSession s(letter);
  s.Drive().HelperBusy = busy;
  s.MarkDriveDirty();
}
inline void SetRemovalPrevented(char letter, bool prevent) {
  CDriveSession s(letter);
  s.Drive().Prevent = prevent;
  s.MarkDriveDirty();
}

}  // namespace ostrel::mmc
