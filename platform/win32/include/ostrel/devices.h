// Devices reached by CreateFileA("\\\\.\\name") and DeviceIoControl.
//
// A platform layer that emulates a device (the helper filter, a drive's volume)
// registers a namespace prefix; CreateFileA on "\\.\<prefix>..." then asks its
// opener for a device file, and DeviceIoControl on the handle calls Ioctl.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/win32_types.h"

namespace ostrel {

class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  // Returns 0 on success or a Win32 error code (which becomes GetLastError).
  virtual DWORD Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                      DWORD* returned) = 0;
};

// `name` is what follows "\\.\" (for example "Global\OstrelHLP3").
// Returns null and sets *error (a Win32 code) when there is no such device.
using DeviceOpener = std::function<std::unique_ptr<DeviceFile>(const std::string& name, DWORD* error)>;

// Registers the opener for device names starting with `prefix` (compared
// without case). A later registration of the same prefix and owner replaces
// the earlier; one of another owner hides it until that owner takes its
// own back. An owner is an object of the module whose code the opener is.
void RegisterDeviceNamespace(const std::string& prefix, DeviceOpener opener, const void* owner = nullptr);
void UnregisterDeviceNamespace(const std::string& prefix, const void* owner);

// Openers registered for the life of the object, which owns them: a static
// object of the module that holds their code. A library that is unloaded
// (the shell extension, loaded and freed again by the shell) takes its
// openers back with it, and those they hid, the program's own, serve again;
// left in place they would run code that is gone.
class DeviceNamespaces {
 public:
  DeviceNamespaces() = default;
  ~DeviceNamespaces();
  DeviceNamespaces(const DeviceNamespaces&) = delete;
  DeviceNamespaces& operator=(const DeviceNamespaces&) = delete;
  void Register(const std::string& prefix, DeviceOpener opener);

 private:
  std::vector<std::string> prefixes_;
};

// The name a named kernel object was created or opened with ("" for an
// unnamed object or a handle that is not a kernel object). Lets a device that
// is handed an event handle find the same event from another process.
std::string KernelObjectName(HANDLE handle);

}  // namespace ostrel
