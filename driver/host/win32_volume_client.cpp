/*
 * Gives the host's tests a program's view of devices and drives: opening "\\.\name" through the
 * Win32 substitute, sending controls without buffers, closing, and taking a drive through
 * CDriveLockMutex. The volume channel devices are registered on every open. HoldDrive hands out
 * the heap mutex as an opaque hold that only ReleaseDrive deletes.
 */
#include "win32_volume_client.h"

#include <string>

#include "drive_lock.h"
#include "ostrel/volume_channel.h"
#include "ostrel/win32_files.h"
#include "ostrel/win32_sync.h"

namespace hosttest {

void* OpenDevice(const char* name, uint32_t* error) {
  ostrel::volchannel::RegisterVolumeChannelDevices();
  HANDLE h = CreateFileA((std::string("\\\\.\\") + name).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

uint32_t Control(void* device, uint32_t code) {
  DWORD n = 0;
  // The byte count returned in n is discarded; success gives 0.
  return DeviceIoControl(device, code, nullptr, 0, nullptr, 0, &n, nullptr) ? 0 : GetLastError();
}

void CloseDevice(void* device) { CloseHandle(device); }

}  // namespace hosttest

namespace hosttest {

void* HoldDrive(char letter) {
  auto* mutex = new CDriveLockMutex;
  if (mutex->Take(letter)) return mutex;
  // Another program holds the drive: the mutex is freed and null returned.
  delete mutex;
  return nullptr;
}

void ReleaseDrive(void* hold) { delete static_cast<CDriveLockMutex*>(hold); }

}  // namespace hosttest
