// CreateFileA on "\\.\" device names and DeviceIoControl, dispatched to the
// platform layers that registered a namespace.
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include "kernel_objects.h"
#include "ostrel/devices.h"
#include "ostrel/win32_files.h"
#include "ostrel/win32_sync.h"

namespace ostrel {
namespace {

std::mutex g_devMu;
std::vector<std::pair<std::string, DeviceOpener>>& Namespaces() {
  static auto* list = new std::vector<std::pair<std::string, DeviceOpener>>();
  return *list;
}

class DeviceObject : public detail::KernelObject {
 public:
  explicit DeviceObject(std::unique_ptr<DeviceFile> file)
      : KernelObject(detail::ObjectType::Device), file_(std::move(file)) {}
  DeviceFile& File() { return *file_; }

 private:
  std::unique_ptr<DeviceFile> file_;
};

}  // namespace

void RegisterDeviceNamespace(const std::string& prefix, DeviceOpener opener) {
  std::lock_guard<std::mutex> g(g_devMu);
  auto& list = Namespaces();
  for (auto& entry : list) {
    if (strcasecmp(entry.first.c_str(), prefix.c_str()) == 0) {
      entry.second = std::move(opener);
      return;
    }
  }
  list.emplace_back(prefix, std::move(opener));
  // Longest prefix first, so "Global\X" wins over "Global\".
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
}

}  // namespace ostrel

using namespace ostrel;

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  if (!fileName || std::strncmp(fileName, "\\\\.\\", 4) != 0) {
    // Only devices are opened this way; the suite's own files use the C++ library.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string name = fileName + 4;
  DeviceOpener opener;
  {
    std::lock_guard<std::mutex> g(g_devMu);
    for (auto& entry : Namespaces()) {
      if (name.size() >= entry.first.size() &&
          strncasecmp(name.c_str(), entry.first.c_str(), entry.first.size()) == 0) {
        opener = entry.second;
        break;
      }
    }
  }
  if (!opener) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  std::unique_ptr<DeviceFile> file = opener(name, &error);
  if (!file) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return detail::InsertHandle(std::make_shared<DeviceObject>(std::move(file)));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                     LPDWORD returned, LPVOID overlapped) {
  auto object = detail::LookupAs<DeviceObject>(device, detail::ObjectType::Device);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (overlapped) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  DWORD count = 0;
  DWORD error = object->File().Ioctl(code, in, inLength, out, outLength, &count);
  if (returned) *returned = count;
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
