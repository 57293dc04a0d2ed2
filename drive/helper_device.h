// CHelperDevice: the client of the helper filter's device that serves one drive.
#pragma once

#include <windows.h>

class CHelperDevice {
 public:
  // Finds the instance (0..26) whose letter, upper-cased, is `letter`.
  explicit CHelperDevice(char letter);
  ~CHelperDevice();
  CHelperDevice(const CHelperDevice&) = delete;
  CHelperDevice& operator=(const CHelperDevice&) = delete;

  bool IsOpen() const { return device_ != INVALID_HANDLE_VALUE; }
  // -1 when no device serves the drive or the query fails, else the status.
  // -1 or bit 0 set: the drive is free; anything else: busy.
  DWORD GetStatus();
  // Releases the drive (and ejects the disc). False when no device serves the
  // drive or the device refused, so the caller ejects the disc itself.
  bool Signal();
  // Hands the drive's close event to the filter. False without a device, for
  // an invalid handle, or when the device refused.
  bool SetCloseEvent(HANDLE event);

 private:
  HANDLE device_ = INVALID_HANDLE_VALUE;
  char letter_;
};

// Whether the helper status lets a program take the drive.
inline bool HelperStatusIsFree(DWORD status) { return status == static_cast<DWORD>(-1) || (status & 1) != 0; }
