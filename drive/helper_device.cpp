#include "helper_device.h"

#include <cstdio>
#include <string>

#include "aspi/helper_filter.h"
#include "drive/drive_letter.h"

CHelperDevice::CHelperDevice(char letter) : letter_(CDriveLetter::From(letter).Char()) {
  const bool global = (GetVersion() & 0xFF) >= 5;
  for (int index = 0; index < kHelperInstanceCount; ++index) {
    char name[64];
    std::snprintf(name, sizeof(name), global ? "\\\\.\\Global\\OstrelHLP%d" : "\\\\.\\OstrelHLP%d", index);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    char served = 0;
    DWORD returned = 0;
    if (DeviceIoControl(h, IOCTL_HELPER_GET_LETTER, nullptr, 0, &served, 1, &returned, nullptr) && returned == 1 &&
        SameDrive(served, letter_)) {
      device_ = h;
      return;
    }
    CloseHandle(h);
  }
}

CHelperDevice::~CHelperDevice() {
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
}

DWORD CHelperDevice::GetStatus() {
  if (device_ == INVALID_HANDLE_VALUE) return static_cast<DWORD>(-1);
  DWORD status = 0, returned = 0;
  if (!DeviceIoControl(device_, IOCTL_HELPER_GET_STATUS, nullptr, 0, &status, sizeof(status), &returned, nullptr) ||
      returned != sizeof(status))
    return static_cast<DWORD>(-1);
  return status;
}

bool CHelperDevice::Signal() {
  if (device_ == INVALID_HANDLE_VALUE) return false;
  std::string word = HelperSignalWord();
  word.resize(kHelperSignalWordLength, ' ');
  DWORD returned = 0;
  // The answer counts: a refused release must make the caller eject itself.
  return DeviceIoControl(device_, IOCTL_HELPER_SIGNAL, word.data(), kHelperSignalWordLength, nullptr, 0, &returned,
                         nullptr) != FALSE;
}

bool CHelperDevice::SetCloseEvent(HANDLE event) {
  if (device_ == INVALID_HANDLE_VALUE || event == INVALID_HANDLE_VALUE) return false;
  // The control code keeps its documented 4-byte input: the handle value in
  // the caller's process. Handles are pointer-wide on this build, but the
  // platform hands out small handle values, so the whole value fits; a handle
  // that would not fit is refused rather than sent cut short.
  const uintptr_t wide = reinterpret_cast<uintptr_t>(event);
  if (wide > 0xFFFFFFFFu) return false;
  const uint32_t value = static_cast<uint32_t>(wide);
  DWORD returned = 0;
  return DeviceIoControl(device_, IOCTL_HELPER_SET_CLOSE_EVENT, const_cast<uint32_t*>(&value), sizeof(value), nullptr,
                         0, &returned, nullptr) != FALSE;
}
